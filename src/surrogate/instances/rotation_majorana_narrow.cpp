#include "core/engine/instantiate.h"
#include "majorana/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex {
using majorana::MajoranaAlgebra;
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 1, MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 2, MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 4, MajoranaAlgebra)
}  // namespace tarvex
