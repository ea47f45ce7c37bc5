#include "core/engine/instantiate.h"
#include "pauli/algebra.h"

namespace tarvex {
using pauli::PauliAlgebra;
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(float, 1, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(float, 2, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(float, 4, PauliAlgebra)
}  // namespace tarvex
