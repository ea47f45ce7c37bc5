#pragma once
/// The Python class `PauliTermStreamer`.

#include "ext/py.h"
#include "ext/types.h"
#include "pauli/streamer.h"

namespace tarvex::pauli {

PyTypeObject* pauli_term_streamer_type();

/// The streamer held by obj, else TypeError "'{type}' object cannot be cast as
/// 'PauliTermStreamer'". Hold `pauli_term_streamer_flag(obj)` exclusively while reading it.
PauliTermStreamer& pauli_term_streamer_of(PyObject* obj);
ext::BorrowFlag& pauli_term_streamer_flag(PyObject* obj) noexcept;

}  // namespace tarvex::pauli
