/// Refreshes take the interpreter lock only for the calls into the bar; every Python error they
/// meet is discarded, and an error already pending on the thread is kept as it was.

#include "core/runtime/progress_py.h"

namespace tarvex::runtime {

using ext::AcquireGil;
using ext::Ref;
using ext::check_status;
using ext::from_u64;
using ext::str;

namespace {

/// Keeps the thread's pending exception (if any) aside while the bar is called.
class SavedError {
 public:
  SavedError() noexcept : exc_(PyErr_GetRaisedException()) {}
  ~SavedError() {
    PyErr_Clear();
    PyErr_SetRaisedException(exc_);
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

 private:
  PyObject* exc_;
};

class TqdmBar final : public Progress::Bar {
 public:
  TqdmBar(Ref bar, Ref postfix, Ref refresh_kw) : bar_(std::move(bar)), postfix_(std::move(postfix)), refresh_kw_(std::move(refresh_kw)) {}
  ~TqdmBar() override {
    AcquireGil gil;
    if (!gil.held()) {
      // An exiting interpreter: the bar's objects are left as they are.
      bar_.release();
      postfix_.release();
      refresh_kw_.release();
      return;
    }
    bar_ = Ref();
    postfix_ = Ref();
    refresh_kw_ = Ref();
  }

  void refresh(std::uint64_t k, std::uint64_t terms, const std::string* mono) noexcept override {
    AcquireGil gil;
    if (!gil.held()) return;
    SavedError keep;
    if (!set_item("terms", PyLong_FromUnsignedLongLong(terms))) return;
    if (mono && !set_item("mono", PyUnicode_FromStringAndSize(mono->data(), static_cast<Py_ssize_t>(mono->size()))))
      return;
    if (!call_set_postfix()) return;
    call_update(k);
  }

  void close(std::uint64_t k) noexcept override {
    AcquireGil gil;
    if (!gil.held()) return;
    SavedError keep;
    if (k > 0) call_update(k);
    PyErr_Clear();
    call_quietly([&] { return PyObject_CallMethod(bar_.get(), "close", nullptr); });
  }

 private:
  /// Makes one call into the bar and drops its result; a failure is cleared. Returns whether the
  /// call succeeded.
  template <class F>
  static bool call_quietly(F&& call) noexcept {
    if (ext::try_call_python(call)) return true;
    PyErr_Clear();
    return false;
  }

  bool set_item(const char* key, PyObject* value) noexcept {
    if (!value) {
      PyErr_Clear();
      return false;
    }
    const int rc = PyDict_SetItemString(postfix_.get(), key, value);
    Py_DECREF(value);
    if (rc < 0) PyErr_Clear();
    return rc == 0;
  }

  bool call_set_postfix() noexcept {
    PyObject* method = PyObject_GetAttrString(bar_.get(), "set_postfix");
    if (!method) {
      PyErr_Clear();
      return false;
    }
    PyObject* args = PyTuple_Pack(1, postfix_.get());
    if (!args) PyErr_Clear();
    const bool ok = args && call_quietly([&] { return PyObject_Call(method, args, refresh_kw_.get()); });
    Py_XDECREF(args);
    Py_DECREF(method);
    return ok;
  }

  void call_update(std::uint64_t k) noexcept {
    PyObject* n = PyLong_FromUnsignedLongLong(k);
    if (!n) {
      PyErr_Clear();
      return;
    }
    call_quietly([&] { return PyObject_CallMethod(bar_.get(), "update", "O", n); });
    Py_DECREF(n);
  }

  Ref bar_;
  Ref postfix_;
  Ref refresh_kw_;
};

}  // namespace

std::unique_ptr<Progress> progress_new(bool enabled, std::uint64_t total, std::uint64_t every) {
  if (!enabled) return nullptr;
  Ref kwargs = Ref::checked(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "total", from_u64(total).get()));
  check_status(PyDict_SetItemString(kwargs.get(), "desc", str("Propagating").get()));
  check_status(PyDict_SetItemString(kwargs.get(), "unit", str("gate").get()));
  Ref module = Ref::checked(PyImport_ImportModule("tqdm.auto"));
  Ref tqdm = Ref::checked(PyObject_GetAttrString(module.get(), "tqdm"));
  Ref empty = Ref::checked(PyTuple_New(0));
  Ref bar = Ref::checked(ext::call_python([&] { return PyObject_Call(tqdm.get(), empty.get(), kwargs.get()); }));
  Ref postfix = Ref::checked(PyDict_New());
  Ref refresh_kw = Ref::checked(PyDict_New());
  check_status(PyDict_SetItemString(refresh_kw.get(), "refresh", Py_False));
  return std::make_unique<Progress>(std::make_unique<TqdmBar>(std::move(bar), std::move(postfix), std::move(refresh_kw)), every);
}

}  // namespace tarvex::runtime
