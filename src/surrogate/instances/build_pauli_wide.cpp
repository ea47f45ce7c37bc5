#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::engine::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(PauliEngine, 8)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliEngine, 16)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliEngine, 32)
TARVEX_SURROGATE_BUILD_INSTANCE(PauliEngine, 64)
}  // namespace tarvex::surrogate::engine::detail
