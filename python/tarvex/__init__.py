"""tarvex: Heisenberg-picture simulation of quantum circuits."""

from tarvex import _native_core
from tarvex._native_core import *  # noqa: F401,F403

__all__ = list(_native_core.__all__)
