#pragma once
/// Python side of the truncators: the six truncator classes, `TruncationPolicy`, and the
/// conversions between Python objects and `Truncator` values.

#include <optional>
#include <vector>

#include "core/policy/truncators.h"
#include "ext/py.h"

namespace tarvex::policy {

/// The truncator an object stands for (its class or a subclass), a copy of its current
/// settings; none for any other object.
std::optional<Truncator> truncator_from_python(PyObject* obj);

/// A fresh instance of the kind's base class carrying the value (a plug-in shares its handle).
ext::Ref truncator_to_object(const Truncator& t);

/// A new Python list with one new truncator object per entry, in order.
ext::Ref truncators_to_list(const std::vector<Truncator>& list);

/// The settings of a `TruncationPolicy` instance (or subclass instance).
const TruncationPolicySettings& truncation_policy_settings(PyObject* policy) noexcept;

/// The `truncation=` argument of the propagators as a list (obj may be null for "absent").
/// TypeError for any shape that is not None, a policy, a truncator or a sequence of them.
std::vector<Truncator> resolve_truncation(PyObject* obj);

}  // namespace tarvex::policy
