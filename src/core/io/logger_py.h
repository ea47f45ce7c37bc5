#pragma once
/// The Python class `Logger`.

#include "core/io/logger.h"
#include "ext/py.h"

namespace tarvex::io {

PyTypeObject* logger_type();

/// The settings of obj when it is a `Logger`, else TypeError
/// "'{type}' object cannot be cast as 'Logger'".
const Logger& logger_of(PyObject* obj);

/// Makes every write through one of the process's descriptors (a log to /dev/stdout) flush
/// Python's sys.stdout and sys.stderr first, so that what a script printed before comes first.
/// Module init.
void install_stream_flush() noexcept;

}  // namespace tarvex::io
