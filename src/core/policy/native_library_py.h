#pragma once
/// Python-side helpers shared by the two plug-in classes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/native_library.h"
#include "ext/py.h"

namespace tarvex::policy {

/// Runs a plug-in load; an open failure is raised as OSError with its full text (the
/// user's path may hold NUL bytes, which the generic error mapping would cut off).
template <class F>
auto load_plugin(F&& load) -> decltype(load()) {
  try {
    return load();
  } catch (const PluginOpenError& e) {
    ext::Ref msg = ext::Ref::checked(PyUnicode_DecodeUTF8(e.text.data(), static_cast<Py_ssize_t>(e.text.size()), "replace"));
    PyErr_SetObject(PyExc_OSError, msg.get());
    throw ext::ErrorAlreadySet{};
  }
}

/// The (path, config=None) arguments of both plug-in constructors.
struct PluginArgs {
  std::string path;
  std::optional<std::string> config;
};

/// A sequence of unsigned 64-bit ints (a str is refused).
std::vector<std::uint64_t> to_u64_words(PyObject* o);

/// The basis_kind of the test entries: ValueError unless 0 or 1.
void check_basis_kind(std::uint32_t basis_kind);

}  // namespace tarvex::policy
