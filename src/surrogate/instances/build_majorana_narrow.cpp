#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngine, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngine, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngine, 4)
}  // namespace tarvex::surrogate::detail
