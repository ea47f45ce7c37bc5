#include "core/engine/instantiate.h"
#include "pauli/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex {
using pauli::PauliAlgebra;
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 1, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 2, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 4, PauliAlgebra)
}  // namespace tarvex
