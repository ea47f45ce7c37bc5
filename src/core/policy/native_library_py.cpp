#include "core/policy/native_library_py.h"

#include "ext/args.h"

namespace tarvex::policy {

using ext::ErrorAlreadySet;
using ext::Ref;
using ext::arg;
using ext::bind;
using ext::cannot_cast;
using ext::opt;
using ext::to_str;
using ext::to_u64;

PluginArgs plugin_args(const char* fn, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"path", "config"};
  auto a = bind(fn, names, 1, args, kwargs);
  PluginArgs p;
  p.path = arg("path", [&] { return to_str(a[0]); });
  p.config = arg("config", [&] { return opt<std::string>(a[1], to_str); });
  return p;
}

std::vector<std::uint64_t> to_u64_words(PyObject* o) {
  if (PyUnicode_Check(o)) throw TypeError("'str' object cannot be converted to a list of words");
  if (!PySequence_Check(o)) cannot_cast(o, "Sequence");
  std::vector<std::uint64_t> words;
  Ref it = Ref::checked(PyObject_GetIter(o));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) words.push_back(to_u64(item.get()));
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  return words;
}

void check_basis_kind(std::uint32_t basis_kind) {
  if (basis_kind >= 2)
    throw ValueError("basis_kind must be 0 (Pauli) or 1 (Majorana), got " + std::to_string(basis_kind));
}

}  // namespace tarvex::policy
