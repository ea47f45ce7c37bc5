/// The Python class `Logger`: an immutable pair of settings, read without a borrow.

#include "core/io/logger_py.h"

#include <algorithm>
#include <csignal>

#include "core/io/replacing_file.h"

#include "ext/args.h"
#include "ext/types.h"

namespace tarvex::io {

using ext::Box;
using ext::Ref;
using ext::bind;
using ext::box_dealloc;
using ext::cast_arg;
using ext::entry;
using ext::from_u64;
using ext::make_box;
using ext::make_type;
using ext::signature;
using ext::str;
using ext::to_path;
using ext::to_str;
using ext::to_u64;
using ext::unbox;

namespace {

const Logger& self_of(PyObject* self) noexcept { return unbox<Logger>(self); }

constexpr char kDoc[] =
    "Logger(filename, log_every=1)\n--\n\n"
    "Settings of a propagator's JSON Lines run log.\n\n"
    "Each run writes its events to *filename*, logging every *log_every*-th gate (0 counts\n"
    "as 1). The run tries the name when it starts, before its first gate, and raises the\n"
    "OSError that opening it would raise; the file is created or replaced only once the run\n"
    "has succeeded, so a failing run leaves the old one untouched. A relative name is taken\n"
    "against the working folder of the run's start, and a symbolic link is followed. A name\n"
    "of one of the process's descriptors (/dev/stdout, /dev/stderr, /dev/fd/N) is written\n"
    "in place, through that descriptor at its position. The file is not opened here.";

PyObject* logger_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [filename, log_every] = bind<signature(kDoc)>(args, kwargs);
    Logger l;
    l.filename = filename.as(to_path);
    // 0 counts as 1.
    l.log_every = std::max<std::uint64_t>(log_every.as_or(to_u64, 1), 1);
    return make_box(tp, std::move(l));
  });
}

Ref get_filename(PyObject* self) { return str(self_of(self).filename); }
Ref get_log_every(PyObject* self) { return from_u64(self_of(self).log_every); }

PyGetSetDef g_getset[] = {
    {"filename", TARVEX_GETTER(get_filename), nullptr, "Path of the JSON Lines run log.", nullptr},
    {"log_every", TARVEX_GETTER(get_log_every), nullptr, "Interval of gate events in the log (at least 1).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


PyTypeObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&logger_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<Logger>)},
      {Py_tp_getset, g_getset},
      {0, nullptr},
  };
  return make_type("tarvex._native_core.Logger", sizeof(Box<Logger>), 0, false, slots);
}

/// Flushes sys.stdout and sys.stderr; a stream that is missing or fails to flush is passed by,
/// and an error already set stays as it was. Ctrl-C during a flush is not lost: the signal is
/// raised again, for the call's next poll (or the interpreter's next check) to see.
void flush_streams() noexcept {
  ext::AcquireGil gil;
  if (!gil.held()) return;  // an exiting interpreter flushes them itself
  PyObject* raised = PyErr_GetRaisedException();
  for (const char* name : {"stdout", "stderr"}) {
    const Ref stream = Ref::borrow(PySys_GetObject(name));  // held: the flush may replace it
    if (!stream || stream.get() == Py_None) continue;
    if (ext::try_call_python([&] { return PyObject_CallMethod(stream.get(), "flush", nullptr); })) continue;
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_SetInterruptEx(SIGINT);
    PyErr_Clear();
  }
  PyErr_SetRaisedException(raised);
}

}  // namespace

void install_stream_flush() noexcept { set_descriptor_write_hook(&flush_streams); }

PyTypeObject* logger_type() {
  static PyTypeObject* tp = create_type();
  return tp;
}

const Logger& logger_of(PyObject* obj) { return cast_arg<Logger>(obj, logger_type(), "Logger"); }

}  // namespace tarvex::io
