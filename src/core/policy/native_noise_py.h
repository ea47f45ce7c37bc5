#pragma once
/// The Python class `NativeNoiseModel`.

#include <memory>

#include "core/policy/native_noise.h"
#include "ext/py.h"

namespace tarvex::policy {

/// The loaded plug-in of a `NativeNoiseModel` instance (or subclass instance).
const std::shared_ptr<const NativeNoiseModel>& native_noise_model_of(PyObject* obj) noexcept;

}  // namespace tarvex::policy
