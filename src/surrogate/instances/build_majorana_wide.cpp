#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngine, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngine, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngine, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngine, 64)
}  // namespace tarvex::surrogate::detail
