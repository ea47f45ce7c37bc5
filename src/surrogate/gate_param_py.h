#pragma once
/// The angle of one surrogate gate, read from a Python gate object.

#include "ext/py.h"
#include "surrogate/symcoeff.h"

namespace tarvex::surrogate {

/// `param_index` when it is not None (an unsigned 32-bit parameter index), else the fixed
/// `angle`. Errors are the interpreter's, or OverflowError for an index outside 0..2^32 - 1.
tarvex::surrogate::GateParam extract_gate_param(PyObject* gate);

}  // namespace tarvex::surrogate
