#include "core/engine/instantiate.h"
#include "majorana/algebra.h"

namespace tarvex {
TARVEX_ENGINE_INSTANTIATE_WIDE(double, majorana::MajoranaAlgebra)
}  // namespace tarvex
