#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(PauliBuild, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliBuild, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliBuild, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliBuild, 64)
}  // namespace tarvex::surrogate::engine::detail
