#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngine, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngine, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngine, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngine, 64)
}  // namespace tarvex::surrogate::detail
