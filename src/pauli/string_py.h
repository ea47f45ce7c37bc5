#pragma once
/// The Python class `PauliString` and the conversions other Python-facing code uses.

#include "ext/py.h"
#include "pauli/string.h"

namespace tarvex::pauli {

PyTypeObject* pauli_string_type();

/// An owned copy of the string held by obj (an instance of `PauliString`), else
/// TypeError "'{type}' object cannot be cast as 'PauliString'". Convert through `Param::as`
/// to name the argument.
PauliString pauli_string_from_python(PyObject* obj);

/// The string held by obj without copying; obj must be a `PauliString` (same error otherwise).
const PauliString& pauli_string_ref(PyObject* obj);

/// A new Python `PauliString` holding s.
ext::Ref pauli_string_into_python(PauliString s);

}  // namespace tarvex::pauli
