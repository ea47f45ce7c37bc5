#include "core/engine/instantiate.h"
#include "pauli/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex::engine {
using pauli::PauliAlgebra;
// Expands the engine's rotation-instantiation macro with symbolic coefficients over the Pauli
// algebra, at widths 1, 2 and 4 only.
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 1, pauli::PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 2, pauli::PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 4, pauli::PauliAlgebra)
}  // namespace tarvex::engine
