/*
 * Expands the surrogate build-instance macro for the Majorana engine traits at the narrow widths
 * 1, 2 and 4.
 */
#include "surrogate/engine_impl.h"

namespace tarvex::surrogate::detail {
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngineTraits, 1)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngineTraits, 2)
TARVEX_SURROGATE_BUILD_INSTANCE(majorana::MajoranaEngineTraits, 4)
}  // namespace tarvex::surrogate::detail
