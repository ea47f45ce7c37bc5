#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
// Expands the surrogate build-instance macro for the Majorana engine traits at the wide widths 8,
// 16, 32 and 64.
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngineTraits, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngineTraits, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngineTraits, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngineTraits, 64)
}  // namespace tarvex::surrogate::detail
