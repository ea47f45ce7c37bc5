#include "core/engine/instantiate.h"
#include "majorana/algebra.h"
#include "surrogate/symcoeff.h"

namespace tarvex::engine {
using majorana::MajoranaAlgebra;
// Expands the engine's rotation-instantiation macro with symbolic coefficients over the Majorana
// algebra, at widths 8, 16, 32 and 64, each on its own line.
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 8, majorana::MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 16, majorana::MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 32, majorana::MajoranaAlgebra)
TARVEX_ENGINE_INSTANTIATE_ROTATION(surrogate::SymbolicCoeff, 64, majorana::MajoranaAlgebra)
}  // namespace tarvex::engine
