/*
 * Turns the C++ exception in flight into a pending Python error, frees a captured Python exception
 * under the interpreter lock, and shortens type names for error texts.
 * set_error_from_current_exception must be called only from inside a catch block, since it
 * rethrows the current exception to sort it by type.
 */
#include "ext/py.h"

#include <cstring>

#include "core/runtime/cancel.h"

namespace tarvex::ext {

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled; with none in flight this would call std::terminate.
    throw;
  } catch (const ErrorAlreadySet&) {
    // ErrorAlreadySet carries nothing, so when no error is actually pending a SystemError is set,
    // so the failing return never goes out without an exception.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (CapturedError& e) {
    // The exchange hands the reference to the interpreter and leaves exc null, so this object's
    // destructor does not drop it a second time.
    if (e.exc) PyErr_SetRaisedException(std::exchange(e.exc, nullptr));
    else PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const runtime::Cancelled&) {
    // A cancelled call whose binding did not raise the cause itself: Ctrl-C is the only one.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const InvariantError& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (const TermIndexCeilingReached& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const NotImplementedError& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
  } catch (const OSError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native exception");
  }
}

CapturedError::~CapturedError() {
  // Moved-from or already re-raised errors hold null and need no lock.
  if (exc == nullptr) return;
  // Dropped from any thread; an exiting interpreter refuses the lock, and the object is left.
  AcquireGil lock;
  if (lock.held()) Py_DECREF(exc);
}

std::string type_name(PyObject* obj) {
  const char* n = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(n, '.');
  // For a tp_name of "numpy.ndarray" this gives "ndarray"; a name without a dot, such as "int", is
  // returned whole.
  return dot ? dot + 1 : n;
}

}  // namespace tarvex::ext
