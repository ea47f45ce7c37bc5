#pragma once
/// The Python class `PropagationResult`.

#include "core/runtime/results.h"
#include "ext/py.h"

namespace tarvex::py {

PyTypeObject* propagation_result_type();

/// A new Python `PropagationResult` owning r.
Ref propagation_result_into_python(PropagationResult r);

}  // namespace tarvex::py
