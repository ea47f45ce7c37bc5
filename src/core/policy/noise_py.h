#pragma once
/// The Python classes `UniformNoiseModel` and `GateNoiseModel`.

#include "core/policy/noise.h"
#include "ext/py.h"

namespace tarvex::policy {

/// The settings of a `UniformNoiseModel` instance (or subclass instance).
const UniformNoise& uniform_noise_of(PyObject* obj) noexcept;

}  // namespace tarvex::policy
