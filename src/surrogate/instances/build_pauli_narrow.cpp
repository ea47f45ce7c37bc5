#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(PauliEngine, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliEngine, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliEngine, 4)
}  // namespace tarvex::surrogate::engine::detail
