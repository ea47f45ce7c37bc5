/*
 * Converts Python arguments shared by both plug-in test entries into C++ values.
 */
#include "core/policy/native_library_py.h"

#include "ext/args.h"

namespace tarvex::policy {

using ext::ErrorAlreadySet;
using ext::Ref;
using ext::cannot_cast;
using ext::to_u64;

std::vector<std::uint64_t> to_u64_words(PyObject* o) {
  // A str is itself a sequence, so it is refused before the generic sequence check.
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
