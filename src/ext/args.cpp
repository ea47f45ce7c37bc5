/*
 * Binds Python call arguments to a Signature's parameter slots and converts argument objects to
 * C++ values, raising TypeError, OverflowError or ValueError with fixed texts. bind_args
 * (vectorcall form) and bind_args_tuple (tuple and dict form) both fill every slot by position
 * first, then place each keyword through keyword, which refuses unknown names and slots already
 * filled, and only then run finish to check the required parameters. Integer conversions read the
 * value through __index__ into an owned reference. An error the interpreter has already raised is
 * passed on as ErrorAlreadySet.
 */
#include "ext/args.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tarvex::ext {

namespace {

[[noreturn]] void type_error(const std::string& msg) { throw_error(PyExc_TypeError, msg); }

// Example: n_params 1 and given 2 give "f() takes at most 1 positional argument (2 given)"; the
// plural s is dropped only when the count is exactly one.
void too_many(const char* fn, std::size_t n_params, std::size_t given) {
  type_error(std::string(fn) + "() takes at most " + std::to_string(n_params) + " positional argument" +
             (n_params == 1 ? "" : "s") + " (" + std::to_string(given) + " given)");
}

// Must run after the keywords are placed, or a required argument passed by keyword would count as
// missing; only the first sig.required slots are checked, and the first empty one in order is
// reported.
void finish(const char* fn, const Signature& sig, const Param* out) {
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i].obj) type_error(std::string(fn) + "() missing required argument '" + sig.names[i] + "'");
}

// The name is found by a linear search. Passing a parameter both by position and by keyword, as in
// f(1, a=2) with a as the first parameter, raises "multiple values".
void keyword(const char* fn, const Signature& sig, PyObject* key, PyObject* value, Param* out) {
  std::size_t i = 0;
  while (i < sig.count && PyUnicode_CompareWithASCIIString(key, sig.names[i]) != 0) ++i;
  if (i == sig.count) {
    // A key that cannot be read as UTF-8 is shown as '?'.
    const char* k = PyUnicode_AsUTF8(key);
    type_error(std::string(fn) + "() got an unexpected keyword argument '" + (k ? k : "?") + "'");
  }
  if (out[i].obj) type_error(std::string(fn) + "() got multiple values for argument '" + sig.names[i] + "'");
  out[i].obj = value;
}

}  // namespace

void bind_args(const Signature& sig, const char* fn, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               Param* out) {
  // PyVectorcall_NARGS strips the offset flag bit that nargsf may carry.
  const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  if (nargs > sig.count) too_many(fn, sig.count, nargs);
  // Every slot gets its name even when left out, so later conversions can name the argument in
  // their errors.
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = {sig.names[i], i < nargs ? args[i] : nullptr};
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    // In vectorcall the keyword values follow the positional ones in args, so the value for key k
    // sits at args[nargs + k].
    for (Py_ssize_t k = 0; k < nk; ++k)
      keyword(fn, sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)], out);
  }
  finish(fn, sig, out);
}

void bind_args_tuple(const Signature& sig, const char* fn, PyObject* args, PyObject* kwargs, Param* out) {
  // A null args tuple counts as zero positional arguments.
  const std::size_t nargs = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (nargs > sig.count) too_many(fn, sig.count, nargs);
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = {sig.names[i], i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr};
  // Keywords are placed in the dict's order, and the first unknown or duplicate one met raises.
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keyword(fn, sig, key, value, out);
  }
  finish(fn, sig, out);
}

// The positional count is checked first, and only the first keyword name is reported.
void no_args(const char* fn, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (n > 0) type_error(std::string(fn) + "() takes no arguments (" + std::to_string(n) + " given)");
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    const char* k = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, 0));
    type_error(std::string(fn) + "() got an unexpected keyword argument '" + (k ? k : "?") + "'");
  }
}

// Any other pending exception is left as it is. Example: name "x" and message "must be int" give
// TypeError "argument 'x': must be int". If str() of the caught exception fails, the original
// exception is dropped and the error from str() stays pending.
void rewrap_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* exc = PyErr_GetRaisedException();
  Ref msg = Ref::steal(PyObject_Str(exc));
  Py_DECREF(exc);
  if (!msg) return;
  const char* m = PyUnicode_AsUTF8(msg.get());
  if (!m) return;
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, m);
}

namespace {
const char kOutOfRange[] = "out of range integral type conversion attempted";

/// Exact integer value of o (through __index__), as an owned int.
Ref index_of(PyObject* o) { return Ref::checked(PyNumber_Index(o)); }
}  // namespace

// A return of -1 is also the largest valid value, so PyErr_Occurred tells the two apart.
std::uint64_t to_u64(PyObject* o) {
  // The interpreter's own texts stand: "can't convert negative int to unsigned",
  // "int too big to convert".
  Ref v = index_of(o);
  const unsigned long long r = PyLong_AsUnsignedLongLong(v.get());
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
  return r;
}

// Negative and too-large values both make PyLong_AsUnsignedLongLong raise OverflowError, and both
// are reported with the shared text. Example: max 255 and input 300 raise OverflowError
// kOutOfRange.
std::uint64_t to_bounded(PyObject* o, std::uint64_t max) {
  Ref v = index_of(o);
  const unsigned long long r = PyLong_AsUnsignedLongLong(v.get());
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    throw_error(PyExc_OverflowError, kOutOfRange);
  }
  if (r > max) throw_error(PyExc_OverflowError, kOutOfRange);
  return r;
}

// The bound 0xFFFFFFFF keeps the cast lossless.
std::uint32_t to_u32(PyObject* o) { return static_cast<std::uint32_t>(to_bounded(o, 0xFFFFFFFFull)); }

std::size_t to_usize(PyObject* o) { return static_cast<std::size_t>(to_u64(o)); }

// -1 is a valid result, so only a pending error marks a failure; overflow gets the shared text.
std::int64_t to_i64(PyObject* o) {
  Ref v = index_of(o);
  const long long r = PyLong_AsLongLong(v.get());
  if (r == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      throw_error(PyExc_OverflowError, kOutOfRange);
    }
    throw ErrorAlreadySet{};
  }
  return r;
}

// An exact float skips the call; anything else goes through PyFloat_AsDouble.
double to_f64(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return v;
}

// Ints, including 0 and 1, and None are refused.
bool to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's bool scalar, recognised by its type name so numpy need not be imported.
  const char* tn = Py_TYPE(o)->tp_name;
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    const int t = PyObject_IsTrue(o);
    check_status(t);
    return t != 0;
  }
  type_error("'" + type_name(o) + "' object cannot be converted to 'PyBool'");
}

// n holds the UTF-8 byte length, so embedded NUL bytes survive into the std::string, which to_path
// relies on.
std::string to_str(PyObject* o) {
  if (!PyUnicode_Check(o)) type_error("'" + type_name(o) + "' object cannot be converted to 'PyString'");
  Py_ssize_t n = 0;
  const char* s = check(PyUnicode_AsUTF8AndSize(o, &n));
  return std::string(s, static_cast<std::size_t>(n));
}

// A hint of a million reserves only 4096 slots. A failed hint is cleared and no reservation is
// made. PyIter_Next returns null both at the end and on error, and PyErr_Occurred tells the two
// apart.
std::vector<Ref> iterate_items(PyObject* o) {
  constexpr Py_ssize_t kReserved = 4096;
  std::vector<Ref> out;
  const Py_ssize_t hint = PyObject_LengthHint(o, 0);
  if (hint < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(std::min(hint, kReserved)));
  Ref it = Ref::checked(PyObject_GetIter(o));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(std::move(item));
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  return out;
}

std::string to_path(PyObject* o) {
  std::string s = to_str(o);
  // The C library would end the path at the first NUL and open another file.
  if (s.find('\0') != std::string::npos) throw_error(PyExc_ValueError, "embedded null byte");
  return s;
}

void cannot_cast(PyObject* o, const char* class_name) {
  type_error("'" + type_name(o) + "' object cannot be cast as '" + class_name + "'");
}

}  // namespace tarvex::ext
