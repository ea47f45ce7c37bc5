#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngine, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngine, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngine, 4)
}  // namespace tarvex::surrogate::detail
