#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaBuild, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaBuild, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaBuild, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaBuild, 64)
}  // namespace tarvex::surrogate::engine::detail
