/*
 * Compiles the engine's wide instantiations for double coefficients and the Pauli algebra.
 */
#include "core/engine/instantiate.h"
#include "pauli/algebra.h"

namespace tarvex::engine {
TARVEX_ENGINE_INSTANTIATE_WIDE(double, pauli::PauliAlgebra)
}  // namespace tarvex::engine
