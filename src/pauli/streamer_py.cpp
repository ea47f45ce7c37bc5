/// The Python class `PauliTermStreamer`: an iterator over the records of a term file. It has no
/// constructor; `from_file` opens one. Reading takes it exclusively.

#include "pauli/streamer_py.h"

#include "ext/args.h"
#include "ext/types.h"
#include "pauli/string_py.h"

namespace tarvex::py {

using pauli::PauliTermStreamer;

namespace {

// Static method from_file(path): binds the single path argument from the fastcall vector, opens
// the file with PauliTermStreamer::open, and boxes the result in a new streamer object.
Ref from_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"path"};
  const auto a = bind("from_file", names, 1, args, nargsf, kwnames);
  const std::string path = arg("path", [&] { return to_str(a[0]); });
  return make_box(pauli_term_streamer_type(), PauliTermStreamer::open(path));
}

// tp_iternext slot. An empty Ref returned with no exception set makes CPython end the iteration
// instead of raising.
PyObject* streamer_next(PyObject* self) noexcept {
  return entry([&]() -> Ref {
    // The exclusive borrow spans next(), which advances the streamer, and the packing of its
    // result.
    ExclusiveBorrow hold(flag_of<PauliTermStreamer>(self));
    auto item = unbox<PauliTermStreamer>(self).next();
    if (!item) return Ref();  // no exception set: the iteration ends
    Ref term = pauli_string_into_python(std::move(item->first));
    Ref coeff = from_f64(item->second);
    // PyTuple_Pack adds its own references to term and coeff, so the two local Refs may release
    // theirs afterwards.
    return Ref::checked(PyTuple_Pack(2, term.get(), coeff.get()));
  });
}

// The double reinterpret_cast through void(*)() turns the fastcall function into the PyCFunction
// type that PyMethodDef stores.
PyMethodDef g_methods[] = {
    {"from_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TARVEX_FASTCALL(from_file))),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_file(path)\n--\n\nOpen a gzip-compressed binary file for lazy streaming.\n\n"
     "Only the header is read here; iterating yields (PauliString, float) pairs one record at a\n"
     "time. A read error raises OSError, and every later read raises it again."},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] =
    "Lazy reader of a Pauli term file, made by PauliTermStreamer.from_file(path).\n\n"
    "Iterating yields (PauliString, float) pairs in file order.";

// With no tp_new and with Py_TPFLAGS_DISALLOW_INSTANTIATION, objects come only from from_file.
// tp_iter returns self, so the object is its own iterator and each record is yielded once.
PyTypeObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<PauliTermStreamer>)},
      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(&streamer_next)},
      {Py_tp_methods, g_methods},
      {0, nullptr},
  };
  return make_type("tarvex._native_core.PauliTermStreamer", sizeof(Box<PauliTermStreamer>),
                   Py_TPFLAGS_DISALLOW_INSTANTIATION, false, slots);
}

}  // namespace

// Built on the first call; later calls return the cached type.
PyTypeObject* pauli_term_streamer_type() {
  static PyTypeObject* tp = create_type();
  return tp;
}

// Checks obj against the streamer type before unboxing it.
PauliTermStreamer& pauli_term_streamer_of(PyObject* obj) {
  return cast_arg<PauliTermStreamer>(obj, pauli_term_streamer_type(), "PauliTermStreamer");
}

BorrowFlag& pauli_term_streamer_flag(PyObject* obj) noexcept { return flag_of<PauliTermStreamer>(obj); }

}  // namespace tarvex::py
