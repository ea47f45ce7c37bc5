#include "core/engine/instantiate.h"
#include "majorana/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex::engine {
using majorana::MajoranaAlgebra;
// Expands the engine's rotation-instantiation macro with symbolic coefficients over the Majorana
// algebra, at widths 1, 2 and 4 only.
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 1, majorana::MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 2, majorana::MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 4, majorana::MajoranaAlgebra)
}  // namespace tarvex::engine
