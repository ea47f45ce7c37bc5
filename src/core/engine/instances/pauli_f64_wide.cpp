#include "core/engine/instantiate.h"
#include "pauli/algebra.h"

namespace tarvex {
using pauli::PauliAlgebra;
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(double, 8, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(double, 16, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(double, 32, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(double, 64, PauliAlgebra)
}  // namespace tarvex
