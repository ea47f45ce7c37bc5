#pragma once
/// The Python class `Logger`.

#include "core/io/logger.h"
#include "ext/py.h"

namespace tarvex::io {

PyTypeObject* logger_type();

/// The settings of obj when it is a `Logger`, else TypeError
/// "'{type}' object cannot be cast as 'Logger'".
const Logger& logger_of(PyObject* obj);

}  // namespace tarvex::io
