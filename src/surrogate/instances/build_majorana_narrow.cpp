#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaBuild, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaBuild, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(MajoranaBuild, 4)
}  // namespace tarvex::surrogate::engine::detail
