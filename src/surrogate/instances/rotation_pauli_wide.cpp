#include "core/engine/instantiate.h"
#include "pauli/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex::engine {
using pauli::PauliAlgebra;
// Expands the engine's rotation-instantiation macro with symbolic coefficients over the Pauli
// algebra, at widths 8, 16, 32 and 64, each on its own line.
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 8, pauli::PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 16, pauli::PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 32, pauli::PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 64, pauli::PauliAlgebra)
}  // namespace tarvex::engine
