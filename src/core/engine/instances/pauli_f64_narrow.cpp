/*
 * Compiles the engine for double coefficients and the Pauli algebra at the widths 1, 2 and 4.
 */
#include "core/engine/instantiate.h"
#include "pauli/algebra.h"

namespace tarvex {
using pauli::PauliAlgebra;
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(double, 1, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(double, 2, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(double, 4, PauliAlgebra)
}  // namespace tarvex
