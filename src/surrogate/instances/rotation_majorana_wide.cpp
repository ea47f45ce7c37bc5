#include "core/engine/instantiate.h"
#include "majorana/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex {
using majorana::MajoranaAlgebra;
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 8, MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 16, MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 32, MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 64, MajoranaAlgebra)
}  // namespace tarvex
