/*
 * Expands the surrogate build-instance macro for the Pauli engine traits at the wide widths 8, 16,
 * 32 and 64.
 */
#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngineTraits, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngineTraits, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngineTraits, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(pauli::PauliEngineTraits, 64)
}  // namespace tarvex::surrogate::detail
