#pragma once
/// The surrogate propagators' truncation settings: the Python class `FrequencyTruncationPolicy`
/// and the resolution of their `truncation=` argument.

#include <vector>

#include "core/policy/truncators.h"
#include "ext/py.h"

namespace tarvex::surrogate {

PyTypeObject* frequency_truncation_policy_type();

/// The `truncation=` argument of a surrogate propagator as a list (obj may be null for "absent"):
/// a `FrequencyTruncationPolicy` gives its frequency, weight and term-budget truncators (those
/// that are set, in that order); anything else resolves as for every propagator.
std::vector<policy::Truncator> resolve_surrogate_truncation(PyObject* obj);

}  // namespace tarvex::surrogate
