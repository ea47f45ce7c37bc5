#pragma once
/// The Python class `NativeTruncator`.

#include "core/policy/native_truncator.h"
#include "ext/py.h"

namespace tarvex::policy {

/// The plug-in handle of a `NativeTruncator` instance (or subclass instance).
const NativeTruncator& native_truncator_of(PyObject* obj) noexcept;

}  // namespace tarvex::policy
