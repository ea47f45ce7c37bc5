#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaEngine, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaEngine, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaEngine, 4)
}  // namespace tarvex::surrogate::engine::detail
