#pragma once
/// The stop switch's private module functions (`_stop_at_safe_point`, `_safe_points`), for tests.

#include "ext/py.h"

namespace tarvex::ext {

/// Their method definitions, ended by an empty one.
PyMethodDef* stop_switch_defs();

}  // namespace tarvex::ext
