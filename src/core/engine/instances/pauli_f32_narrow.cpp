/*
 * Compiles the engine's narrow instantiations for float coefficients and the Pauli algebra.
 */
#include "core/engine/instantiate.h"
#include "pauli/algebra.h"

namespace tarvex::engine {
TARVEX_ENGINE_INSTANTIATE_NARROW(float, pauli::PauliAlgebra)
}  // namespace tarvex::engine
