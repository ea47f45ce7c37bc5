/*
 * Compiles the engine for float coefficients and the Pauli algebra at the widths 8, 16, 32 and 64,
 * one instantiation per width.
 */
#include "core/engine/instantiate.h"
#include "pauli/algebra.h"

namespace tarvex {
using pauli::PauliAlgebra;
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(float, 8, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(float, 16, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(float, 32, PauliAlgebra)
TARVEX_ENGINE_INSTANTIATE_ALGEBRA(float, 64, PauliAlgebra)
}  // namespace tarvex
