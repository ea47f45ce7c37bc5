#pragma once
/// The Python class `PauliTermSum` and what other Python-facing code needs of it.

#include "ext/py.h"
#include "ext/types.h"
#include "pauli/termsum.h"

namespace tarvex::pauli {

PyTypeObject* pauli_term_sum_type();

/// True for instances of `PauliTermSum` and of its Python subclasses.
bool is_pauli_term_sum(PyObject* obj) noexcept;

/// The sum held by obj, else TypeError "'{type}' object cannot be cast as 'PauliTermSum'"
/// (convert through `Param::as` to name the argument). Hold `pauli_term_sum_flag(obj)` through a
/// SharedBorrow or ExclusiveBorrow for as long as the reference is used.
PauliTermSum& pauli_term_sum_of(PyObject* obj);
ext::BorrowFlag& pauli_term_sum_flag(PyObject* obj) noexcept;

/// A new `PauliTermSum` object holding sum.
ext::Ref pauli_term_sum_into_python(PauliTermSum sum);

}  // namespace tarvex::pauli
