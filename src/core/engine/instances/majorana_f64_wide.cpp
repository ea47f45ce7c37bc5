/*
 * Compiles the engine's wide instantiations for double coefficients and the Majorana algebra.
 */
#include "core/engine/instantiate.h"
#include "majorana/algebra.h"

namespace tarvex::engine {
TARVEX_ENGINE_INSTANTIATE_WIDE(double, majorana::MajoranaAlgebra)
}  // namespace tarvex::engine
