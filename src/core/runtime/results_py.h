#pragma once
/// The Python class `PropagationResult`.

#include "core/runtime/results.h"
#include "ext/py.h"

namespace tarvex::runtime {

PyTypeObject* propagation_result_type();

/// A new Python `PropagationResult` owning r.
ext::Ref propagation_result_into_python(PropagationResult r);

}  // namespace tarvex::runtime
