#pragma once
/// Argument binding and conversion with the module's fixed error texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ext/py.h"

namespace tarvex::ext {

/// Binds vectorcall arguments to parameter slots by position and keyword. Missing optional
/// arguments stay null. `fn` names the callable in the binding errors ("PauliString.__new__").
/// Raises the binding layer's TypeError for surplus, duplicate, missing or unexpected arguments.
void bind_args(const char* fn, const char* const* names, std::size_t n_params, std::size_t n_required,
               PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out);

/// The same for the (tuple, dict) form that tp_new receives.
void bind_args_tuple(const char* fn, const char* const* names, std::size_t n_params, std::size_t n_required,
                     PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
struct Args {
  std::array<PyObject*, N> v{};
  PyObject* operator[](std::size_t i) const noexcept { return v[i]; }
  /// True when the argument was given and is not None.
  bool given(std::size_t i) const noexcept { return v[i] != nullptr && v[i] != Py_None; }
};

template <std::size_t N>
Args<N> bind(const char* fn, const char* const (&names)[N], std::size_t n_required, PyObject* const* args,
             Py_ssize_t nargsf, PyObject* kwnames) {
  Args<N> a;
  bind_args(fn, names, N, n_required, args, nargsf, kwnames, a.v.data());
  return a;
}

template <std::size_t N>
Args<N> bind(const char* fn, const char* const (&names)[N], std::size_t n_required, PyObject* args,
             PyObject* kwargs) {
  Args<N> a;
  bind_args_tuple(fn, names, N, n_required, args, kwargs, a.v.data());
  return a;
}

/// Refuses any argument (for callables that take none).
void no_args(const char* fn, Py_ssize_t nargsf, PyObject* kwnames);

/// Rewrites a pending TypeError as "argument '{name}': {message}".
void rewrap_type_error(const char* name);

/// Runs a conversion of the argument `name`; a TypeError raised by it becomes
/// TypeError "argument '{name}': {message}", other errors pass unchanged.
template <class F>
auto arg(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const ErrorAlreadySet&) {
    rewrap_type_error(name);
    throw;
  } catch (const TypeError& e) {
    throw TypeError(std::string("argument '") + name + "': " + e.what());
  }
}

// Conversions (TypeError for a wrong type). An unsigned 64-bit value out of range raises the
// interpreter's own OverflowError; the narrower ones raise OverflowError
// "out of range integral type conversion attempted".
std::uint32_t to_u32(PyObject* o);
std::uint64_t to_u64(PyObject* o);
/// An integer 0 to `max`.
std::uint64_t to_bounded(PyObject* o, std::uint64_t max);
std::int64_t to_i64(PyObject* o);
std::size_t to_usize(PyObject* o);
double to_f64(PyObject* o);
/// A Python bool or a NumPy bool scalar (ints and None are refused).
bool to_bool(PyObject* o);
std::string to_str(PyObject* o);
/// A str naming a file; one holding a NUL byte raises ValueError "embedded null byte", as
/// Python's `open` does, so no other file is opened in its place.
std::string to_path(PyObject* o);

/// Conversion of an argument that may be absent or None.
template <class T, class F>
std::optional<T> opt(PyObject* o, F&& convert) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return convert(o);
}

/// The items an object's iterator yields, in order. The length the object reports only sizes a
/// bounded first reservation (a __len__ may claim anything); the vector grows as items arrive.
std::vector<Ref> iterate_items(PyObject* o);

/// TypeError "'{type}' object cannot be cast as '{class}'".
[[noreturn]] void cannot_cast(PyObject* o, const char* class_name);

}  // namespace tarvex::ext
