#pragma once
/// The binding toolkit: owned references, error mapping and interpreter-lock helpers.
/// Every Python-facing file includes this instead of Python.h directly.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "core/invariant.h"
#include "core/runtime/cancel.h"
#include "ext/interpreter_exit.h"

namespace tarvex::ext {

/// Thrown when a Python exception is already set and the call must unwind.
struct ErrorAlreadySet {};

/// Throws ErrorAlreadySet when p is null (an API call failed with an exception set).
template <class T>
inline T* check(T* p) {
  if (!p) throw ErrorAlreadySet{};
  return p;
}
inline void check_status(int rc) {
  if (rc < 0) throw ErrorAlreadySet{};
}
[[noreturn]] inline void throw_error(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw ErrorAlreadySet{};
}

/// A Python exception taken off one thread (say a pool worker calling back into Python) and
/// raised again on the calling thread; holds the exception object.
struct CapturedError {
  PyObject* exc = nullptr;  // owned
  /// Takes the pending exception; call with the interpreter lock held.
  static CapturedError fetch() noexcept {
    CapturedError c;
    c.exc = PyErr_GetRaisedException();
    return c;
  }
  CapturedError() noexcept = default;
  CapturedError(CapturedError&& o) noexcept : exc(std::exchange(o.exc, nullptr)) {}
  CapturedError(const CapturedError&) = delete;
  CapturedError& operator=(const CapturedError&) = delete;
  ~CapturedError();
};

/// An owned (strong) reference.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  /// Steals a new reference from an API call, throwing when it failed.
  static Ref checked(PyObject* p) { return Ref(check(p)); }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

/// Sets the Python exception matching the C++ exception in flight. Call from a catch block.
void set_error_from_current_exception() noexcept;

/// Runs f and converts any C++ exception to a set Python error, returning the fallback. Every
/// entry point runs through here, counted for the exit hook.
///
/// An entry point starts outside any stop scope. A call made from inside another one (by a noise
/// model on a pool worker, a progress bar, a signal handler run by a poll) would otherwise take
/// that call's token: another call's Ctrl-C would cut it partway, and raise KeyboardInterrupt in
/// Python code that is not the caller's. Only a call that installs its own scope can stop.
template <class R, class F>
R guard(R fallback, F&& f) noexcept {
  const exit_gate::CallScope call;
  const runtime::OutsideCancelScope outside;
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return fallback;
  }
}

/// Wraps a body returning a Ref into a C entry point result.
template <class F>
PyObject* entry(F&& f) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* { return f().release(); });
}

/// Calls Python code that a user wrote (a noise model, a truncation policy, a progress bar) from
/// our frames, with the lock held: `call` makes the one API call and returns its new reference
/// (null with an exception set), holding nothing that needs destroying. The exit waits for such a
/// call only for a moment (see exit_gate): when the interpreter finalizes while it runs, the
/// interpreter ends the thread inside it by a forced unwind as soon as it asks for the lock, and
/// that unwind stops here: the thread parks for good. Never called from inside a C++ exception
/// handler: an unwind that meets a handled exception ends the process.
template <class F>
PyObject* call_python(F&& call) noexcept {
  assert(std::current_exception() == nullptr && "a call into Python from inside an exception handler");
  const std::int64_t entered = exit_gate::enter_callback();
  PyObject* result;
  try {
    result = call();
  } catch (...) {
    // The interpreter's forced unwind is the one exception that can leave the API (caught
    // without binding it: it has no object). Never rethrown, never left: the catch does not
    // end, so the unwind does not resume. The thread holds no lock, and its thread state is gone.
    exit_gate::park();
  }
  exit_gate::leave_callback(entered);
  return result;
}

/// The same for a call whose result is wanted as a C++ value: `convert` makes it from the result
/// and the result is dropped inside the same boundary, since both may run the user's code too
/// (`__float__`, `__index__`, `__del__`). A failure of the call (ErrorAlreadySet) or of `convert`
/// (any C++ exception) is thrown once the boundary is left. `convert` holds nothing that needs
/// destroying while it calls Python.
template <class F, class Convert>
auto call_python(F&& call, Convert&& convert) -> decltype(convert(std::declval<PyObject*>())) {
  using T = decltype(convert(std::declval<PyObject*>()));
  assert(std::current_exception() == nullptr && "a call into Python from inside an exception handler");
  const std::int64_t entered = exit_gate::enter_callback();
  std::conditional_t<std::is_void_v<T>, bool, T> value{};
  PyObject* result = nullptr;
  std::exception_ptr failed;
  try {
    result = call();
    if (result) {
      if constexpr (std::is_void_v<T>) convert(result);
      else value = convert(result);
    }
  } catch (...) {
    // A C++ exception of `convert` is kept for after the boundary; the forced unwind (no
    // exception object) is stopped as above.
    failed = std::current_exception();
    if (!failed) exit_gate::park();
  }
  // Outside the handler: the drop may run Python code.
  try {
    Py_XDECREF(result);
  } catch (...) {
    exit_gate::park();
  }
  exit_gate::leave_callback(entered);
  if (failed) std::rethrow_exception(failed);
  if (!result) throw ErrorAlreadySet{};
  if constexpr (!std::is_void_v<T>) return value;
}

/// A `convert` for call_python when the result itself is not wanted.
inline void drop_result(PyObject*) noexcept {}

/// Makes one call whose result is not wanted; false, with the call's error still set, when it
/// failed. The caller deals with the error outside any handler (dropping it may run Python code).
template <class F>
bool try_call_python(F&& call) noexcept {
  try {
    call_python(call, drop_result);
    return true;
  } catch (const ErrorAlreadySet&) {
  }
  return false;
}

/// Runs `body`, then `cleanup` on every path, outside any exception handler (cleanup may call
/// Python code: see call_python), and then throws what body threw.
template <class Body, class Cleanup>
void then_always(Body&& body, Cleanup&& cleanup) {
  std::exception_ptr failed;
  try {
    body();
  } catch (...) {
    failed = std::current_exception();
    if (!failed) throw;  // an exception with no object (a forced unwind) is not ours to stop
  }
  cleanup();
  if (failed) std::rethrow_exception(failed);
}

/// Releases the interpreter lock for its lifetime. Once the interpreter exits, a thread that would
/// go back to Python code parks here for good instead (see exit_gate).
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {
    if (exit_gate::refuses_wait()) exit_gate::park();
  }
  ~ReleaseGil() {
    const exit_gate::Take t = exit_gate::begin_take();
    if (t == exit_gate::Take::refused) exit_gate::park();
    PyEval_RestoreThread(state_);
    exit_gate::end_take(t);
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

/// Takes the interpreter lock from any thread for its lifetime, unless the interpreter is exiting
/// and the thread would have to wait for it: then it holds nothing (`held()` is false) and the
/// caller must not touch Python objects.
class AcquireGil {
 public:
  AcquireGil() noexcept : take_(exit_gate::begin_take()) {
    if (held()) state_ = PyGILState_Ensure();
  }
  ~AcquireGil() {
    if (!held()) return;
    PyGILState_Release(state_);
    exit_gate::end_take(take_);
  }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;
  bool held() const noexcept { return take_ != exit_gate::Take::refused; }

 private:
  exit_gate::Take take_;
  PyGILState_STATE state_{};
};

/// Small constructors for Python values.
inline Ref str(const std::string& s) { return Ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
inline Ref from_f64(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
inline Ref from_u64(std::uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }
inline Ref from_i64(std::int64_t v) { return Ref::checked(PyLong_FromLongLong(v)); }
inline Ref from_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

/// Type name of an object, as used in error texts.
std::string type_name(PyObject* obj);

}  // namespace tarvex::ext
