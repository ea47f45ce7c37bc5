#pragma once
/// The Python class `PauliTermSum` and what other Python-facing code needs of it.
///
/// Methods defined in other files join the class through a registrar at namespace scope:
///
///     static const tarvex::py::PauliTermSumMethod kScale{
///         {"scale", fn, METH_FASTCALL | METH_KEYWORDS, "scale($self, factor)\n--\n\n..."}};
///
/// Registrars run while the extension loads, before the class is created on import.

#include "ext/py.h"
#include "ext/types.h"
#include "pauli/termsum.h"

namespace tarvex::py {

PyTypeObject* pauli_term_sum_type();

/// Adds one entry to the method table of `PauliTermSum`.
struct PauliTermSumMethod {
  explicit PauliTermSumMethod(PyMethodDef def);
};

/// True for instances of `PauliTermSum` and of its Python subclasses.
bool is_pauli_term_sum(PyObject* obj) noexcept;

/// The sum held by obj, else TypeError "'{type}' object cannot be cast as 'PauliTermSum'"
/// (wrap in `arg(name, ...)` to name the argument). Hold `pauli_term_sum_flag(obj)` through a
/// SharedBorrow or ExclusiveBorrow for as long as the reference is used.
pauli::PauliTermSum& pauli_term_sum_of(PyObject* obj);
BorrowFlag& pauli_term_sum_flag(PyObject* obj) noexcept;

/// A new `PauliTermSum` object holding sum.
Ref pauli_term_sum_into_python(pauli::PauliTermSum sum);

}  // namespace tarvex::py
