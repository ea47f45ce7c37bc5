"""Shows that the native module is importable."""

import tarvex

print("tarvex native module loaded:", tarvex.native_available())
print("available names:", ", ".join(tarvex.__all__))
