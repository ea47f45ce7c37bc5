#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(PauliBuild, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliBuild, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliBuild, 4)
}  // namespace tarvex::surrogate::engine::detail
