#pragma once
/// Argument binding and conversion with the module's fixed error texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ext/py.h"

namespace tarvex::ext {

/// A callable's parameters as the signature line of its "Sig\n--\n\nText" docstring states them,
/// read at compile time by `signature`: the docstring is the one place a parameter list is
/// written, and the binding errors and `__text_signature__` follow it together.
struct Signature {
  static constexpr std::size_t kMaxParams = 8;
  static constexpr std::size_t kMaxName = 32;
  static constexpr std::size_t kMaxCallable = 48;
  /// The name the binding errors give the callable: "add" for a method, "PauliString.__new__"
  /// for a class (the tuple form of `bind`, which only constructors use).
  char method_fn[kMaxCallable]{};
  char new_fn[kMaxCallable]{};
  /// The parameter names in order, `$self` left out; each ends with a NUL.
  char names[kMaxParams][kMaxName]{};
  std::size_t count = 0;
  /// The leading parameters without a default value.
  std::size_t required = 0;
};

namespace signature_detail {
/// Raised while a docstring is read at compile time: the build stops at the call.
struct Malformed {
  const char* what;
};
consteval bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace signature_detail

/// Reads "name(a, b, c=default)" from the head of `doc`. A leading `$self` is skipped, a parameter
/// with a default is optional, and a default may hold brackets, quotes and commas. Positional-only
/// and keyword-only markers and starred parameters are not bindable here and stop the build.
consteval Signature signature(const char* doc) {
  using signature_detail::Malformed;
  using signature_detail::is_name_char;
  Signature s;
  std::size_t i = 0;
  for (; is_name_char(doc[i]); ++i) {
    if (i + 9 >= Signature::kMaxCallable) throw Malformed{"callable name too long"};
    s.method_fn[i] = s.new_fn[i] = doc[i];
  }
  for (std::size_t k = 0; k < 8; ++k) s.new_fn[i + k] = ".__new__"[k];
  if (i == 0 || doc[i] != '(') throw Malformed{"docstring does not start with a signature"};
  ++i;
  bool any_default = false;
  while (doc[i] != ')') {
    while (doc[i] == ' ') ++i;
    const bool self = doc[i] == '$';
    if (self) ++i;
    std::size_t n = 0;
    char name[Signature::kMaxName]{};
    for (; is_name_char(doc[i]); ++i) {
      if (n + 1 >= Signature::kMaxName) throw Malformed{"parameter name too long"};
      name[n++] = doc[i];
    }
    if (n == 0) throw Malformed{"parameter is not a plain name"};
    bool has_default = false;
    if (doc[i] == '=') {
      has_default = true;
      int depth = 0;
      char quote = 0;
      for (++i; doc[i] != 0 && (quote || depth > 0 || (doc[i] != ',' && doc[i] != ')')); ++i) {
        const char c = doc[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
          quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
          ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
          --depth;
        }
      }
    }
    if (doc[i] == ',') ++i;
    else if (doc[i] != ')') throw Malformed{"signature is not closed"};
    if (self) continue;
    if (s.count == Signature::kMaxParams) throw Malformed{"too many parameters"};
    for (std::size_t k = 0; k < n; ++k) s.names[s.count][k] = name[k];
    if (has_default) any_default = true;
    else if (any_default) throw Malformed{"required parameter after an optional one"};
    else ++s.required;
    ++s.count;
  }
  const char* tail = ")\n--\n\n";
  for (std::size_t k = 0; tail[k]; ++k)
    if (doc[i + k] != tail[k]) throw Malformed{"signature line does not end with \")\\n--\\n\\n\""};
  return s;
}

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


/// One bound argument: the parameter's name and the object the caller passed for it (null when
/// the caller left it out). It reads as that object, so it can be handed on as it is.
struct Param {
  const char* name;
  PyObject* obj;

  operator PyObject*() const noexcept { return obj; }
  /// True when the caller passed the argument (None included).
  bool passed() const noexcept { return obj != nullptr; }
  /// True when the argument was passed and is not None.
  bool given() const noexcept { return obj != nullptr && obj != Py_None; }
  /// The object when given, else null (left out and None alike).
  PyObject* or_null() const noexcept { return given() ? obj : nullptr; }
  /// convert(obj), a TypeError from it reported as "argument '{name}': {message}".
  template <class F>
  decltype(auto) as(F&& convert) const {
    return arg(name, [&]() -> decltype(auto) { return convert(obj); });
  }
  /// as(convert), or `fallback` when the argument was left out (a None passed is converted).
  template <class F>
  auto as_or(F&& convert, std::remove_cvref_t<decltype(convert(obj))> fallback) const {
    return passed() ? as(convert) : fallback;
  }
  /// as(convert) when given; nothing when left out or None.
  template <class F>
  auto as_opt(F&& convert) const -> std::optional<std::remove_cvref_t<decltype(convert(obj))>> {
    if (!given()) return std::nullopt;
    return as(convert);
  }
};

/// Binds vectorcall arguments to the parameters of `sig` by position and keyword; `fn` names the
/// callable in the errors. Raises the binding layer's TypeError for surplus, duplicate, missing or
/// unexpected arguments; a parameter left out gets a null object.
void bind_args(const Signature& sig, const char* fn, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               Param* out);

/// The same for the (tuple, dict) form that tp_new receives.
void bind_args_tuple(const Signature& sig, const char* fn, PyObject* args, PyObject* kwargs, Param* out);

/// The arguments of a method call, one named Param per parameter of its docstring's signature:
///
///     const auto [observable, circuit, filename] = bind<signature(kPropagateDoc)>(args, nargsf, kwnames);
template <Signature S>
std::array<Param, S.count> bind(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  std::array<Param, S.count> out;
  bind_args(S, S.method_fn, args, nargsf, kwnames, out.data());
  return out;
}

/// The arguments of a constructor call (tp_new); errors name the callable "{Class}.__new__".
template <Signature S>
std::array<Param, S.count> bind(PyObject* args, PyObject* kwargs) {
  std::array<Param, S.count> out;
  bind_args_tuple(S, S.new_fn, args, kwargs, out.data());
  return out;
}

/// Refuses any argument (for callables that take none).
void no_args(const char* fn, Py_ssize_t nargsf, PyObject* kwnames);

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
