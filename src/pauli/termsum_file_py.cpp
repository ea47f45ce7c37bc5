/// The term-file methods of `PauliTermSum`: save, from_file and merge_from_file.

#include "core/interface/term_io.h"
#include "ext/args.h"
#include "ext/types.h"
#include "pauli/streamer_py.h"
#include "pauli/termsum_py.h"

namespace tarvex::py {

using pauli::PauliString;
using pauli::PauliTermSum;

namespace {

// The shared borrow taken here lasts until return, so it covers both materializing and writing.
// materialize widens a float32 sum to double. A path that fails to convert is reported under the
// argument name "path".
Ref save(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"path"};
  const auto a = bind("save", names, 1, args, nargsf, kwnames);
  SharedBorrow hold(pauli_term_sum_flag(self));
  const std::string path = arg("path", [&] { return to_str(a[0]); });
  const TermMap<PauliString, double> terms = pauli_term_sum_of(self).visit([](const auto& s) { return pauli::materialize(s); });
  term_io::save_terms_to_file(terms, path);
  return none();
}

// This is a static method, so the first parameter goes unused. The map that was read holds each
// string once, so add never merges. The first add sizes the empty sum for that string's n_qubits.
Ref from_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"path"};
  const auto a = bind("from_file", names, 1, args, nargsf, kwnames);
  const std::string path = arg("path", [&] { return to_str(a[0]); });
  TermMap<PauliString, double> terms = term_io::load_terms_from_file<PauliString>(path);
  PauliTermSum sum(pauli::Dtype::F64);
  // Reserving the index for every entry before the loop keeps it from growing during the adds.
  sum.row_index.reserve(terms.size());
  for (auto& [term, coeff] : terms.take_entries()) sum.add(std::move(term), coeff);
  return pauli_term_sum_into_python(std::move(sum));
}

Ref merge_from_file(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"streamer"};
  const auto a = bind("merge_from_file", names, 1, args, nargsf, kwnames);
  // The sum is borrowed exclusively before the streamer argument is converted, and the streamer is
  // borrowed exclusively after it.
  ExclusiveBorrow hold_sum(pauli_term_sum_flag(self));
  pauli::PauliTermStreamer& streamer = arg("streamer", [&]() -> pauli::PauliTermStreamer& { return pauli_term_streamer_of(a[0]); });
  ExclusiveBorrow hold_streamer(pauli_term_streamer_flag(a[0]));
  PauliTermSum& sum = pauli_term_sum_of(self);
  while (auto item = streamer.next()) sum.add(std::move(item->first), item->second);
  return none();
}

// Converts a fastcall function to the PyCFunction type that PyMethodDef requires.
template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Following the CPython docstring convention, the text before "--" is the Python text signature.
const PauliTermSumMethod kSave{{"save", fastcall(TARVEX_FASTCALL(save)), METH_FASTCALL | METH_KEYWORDS,
                                "save($self, path)\n--\n\n"
                                "Save this term sum to a gzip-compressed binary file.\n\n"
                                "Coefficients are written as 64-bit floats (a float32 sum is widened exactly). An\n"
                                "existing file is replaced only once the new one is complete."}};

// METH_STATIC lets the method be called on the class itself.
const PauliTermSumMethod kFromFile{{"from_file", fastcall(TARVEX_FASTCALL(from_file)),
                                    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                                    "from_file(path)\n--\n\n"
                                    "Load a term sum from a gzip-compressed binary file.\n\n"
                                    "The file always holds 64-bit coefficients, so the loaded sum is float64. When a\n"
                                    "string occurs more than once, its last coefficient is kept."}};

const PauliTermSumMethod kMergeFromFile{{"merge_from_file", fastcall(TARVEX_FASTCALL(merge_from_file)),
                                         METH_FASTCALL | METH_KEYWORDS,
                                         "merge_from_file($self, streamer)\n--\n\n"
                                         "Add the remaining records of a PauliTermStreamer to this sum.\n\n"
                                         "The file always holds 64-bit coefficients; merging into a float32 sum casts each\n"
                                         "one down to 32 bits before adding it. Records merged before a read error stay\n"
                                         "merged."}};

}  // namespace

}  // namespace tarvex::py
