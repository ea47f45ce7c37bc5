/*
 * Expands the surrogate build-instance macro for the Pauli engine traits at the narrow widths 1, 2
 * and 4.
 */
#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngineTraits, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngineTraits, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngineTraits, 4)
}  // namespace tarvex::surrogate::detail
