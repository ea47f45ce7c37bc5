#include "core/engine/instantiate.h"
#include "pauli/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex {
using pauli::PauliAlgebra;
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 8, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 16, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 32, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 64, PauliAlgebra)
}  // namespace tarvex
