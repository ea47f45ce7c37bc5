#pragma once
/// The Python classes `MajoranaTermSum` and `MajoranaTermStreamer`, and what other Python-facing
/// code (the Majorana propagators) needs of them.

#include "ext/py.h"
#include "ext/types.h"
#include "majorana/streamer.h"
#include "majorana/termsum.h"

namespace tarvex::majorana {

PyTypeObject* majorana_term_sum_type();
PyTypeObject* majorana_term_streamer_type();

/// The sum held by obj, else TypeError "'{type}' object cannot be cast as 'MajoranaTermSum'"
/// (convert through `Param::as` to name the argument). Hold `majorana_term_sum_flag(obj)` through a
/// SharedBorrow or ExclusiveBorrow for as long as the reference is used.
MajoranaTermSum& majorana_term_sum_of(PyObject* obj);
ext::BorrowFlag& majorana_term_sum_flag(PyObject* obj) noexcept;

/// A new `MajoranaTermSum` object holding sum.
ext::Ref majorana_term_sum_into_python(MajoranaTermSum sum);

}  // namespace tarvex::majorana
