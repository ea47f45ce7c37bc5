#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaEngine, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaEngine, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaEngine, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaEngine, 64)
}  // namespace tarvex::surrogate::engine::detail
