/// The Python classes `PauliTermSum` and `PauliTermStreamer`: the shared term-sum classes over
/// Pauli strings.

#include "pauli/termsum_py.h"

#include "ext/term_sum_class.h"
#include "pauli/streamer_py.h"
#include "pauli/string_py.h"

namespace tarvex::pauli {

using ext::BorrowFlag;
using ext::Ref;
using ext::TermSumClass;
using ext::TermSumDocs;
using ext::flag_of;
using ext::is_instance;

namespace {

// Gives TermSumClass everything specific to Pauli strings: the two Python class names, the two
// type getters, how to read a term from Python and how to return one, and all the docstrings.
struct PauliSumTraits {
  using Basis = PauliBasis;
  static constexpr const char* kName = "PauliTermSum";
  static constexpr const char* kStreamerName = "PauliTermStreamer";
  // The traits' type getters are the public functions below. These getters build the types on
  // first use.
  static PyTypeObject* sum_type() { return pauli_term_sum_type(); }
  static PyTypeObject* streamer_type() { return pauli_term_streamer_type(); }
  // Reads the PauliString held by a Python object, used wherever a term comes in from Python.
  static const PauliString& term_ref(PyObject* obj) { return pauli_string_ref(obj); }
  // Takes the string by value and moves it into a new Python object.
  static Ref term_into_python(PauliString s) { return pauli_string_into_python(std::move(s)); }

  // The docstrings use the same "name(signature)\n--\n\n" text-signature form as the method
  // tables.
  static constexpr TermSumDocs docs{
      .cls = "PauliTermSum(terms=None, dtype=None)\n--\n\n"
             "A mutable, weighted sum of Pauli strings with real coefficients.\n\n"
             "*terms* is None or a dict from PauliString to a real number; *dtype* is \"float64\"\n"
             "(the default) or \"float32\". Strings that differ only in n_qubits are one term. The\n"
             "first string stored into an empty sum fixes its qubit count.",
      .add = "add($self, term, coeff)\n--\n\n"
             "Add *coeff* x *term* to the sum, accumulating if the monomial is already present.",
      .items = "items($self)\n--\n\nReturn all (monomial, coefficient) pairs.",
      .copy = "copy($self)\n--\n\nReturn a shallow copy of this term sum.",
      .scale = "scale($self, factor)\n--\n\nMultiply every coefficient by *factor* in-place.",
      .merge = "merge($self, other)\n--\n\n"
               "Add all terms from *other* into this sum. Both sums must share the same dtype.",
      .norm_squared = "norm_squared($self)\n--\n\nReturn the sum of |coefficient|^2 over all terms.",
      .truncate = "truncate($self, policy)\n--\n\n",
      .apply_damping = "apply_damping($self, noise, active_modes)\n--\n\n"
                       "Apply noise damping to every coefficient.",
      .save = "save($self, path)\n--\n\n"
              "Save this term sum to a gzip-compressed binary file.\n\n"
              "Coefficients are written as 64-bit floats (a float32 sum is widened exactly). An\n"
              "existing file is replaced only once the new one is complete.",
      .from_file = "from_file(path)\n--\n\n"
                   "Load a term sum from a gzip-compressed binary file.\n\n"
                   "The file always holds 64-bit coefficients, so the loaded sum is float64. When a\n"
                   "string occurs more than once, its last coefficient is kept.",
      .merge_from_file = "merge_from_file($self, streamer)\n--\n\n"
                         "Add the remaining records of a PauliTermStreamer to this sum.\n\n"
                         "The file always holds 64-bit coefficients; merging into a float32 sum casts each\n"
                         "one down to 32 bits before adding it. Records merged before a read error stay\n"
                         "merged.\n\n"
                         "Ctrl-C stops the merge with KeyboardInterrupt between two records (or after the\n"
                         "last, in the read to the file's end): the records merged so far stay in the sum,\n"
                         "and the streamer stands at the first record left, so merging from it again (or\n"
                         "iterating it) goes on from there.",
      .dtype = "Coefficient precision: \"float64\" or \"float32\".",
      .sparse_key_bytes = "Bytes of resident sparse key storage held by this term sum.\n\n"
                          "8 bytes per reserved row boundary plus 4 bytes per reserved set-bit position of the\n"
                          "stored X and Z masks; coefficients and the lookup index are not counted.",
      .streamer_cls = "Lazy reader of a Pauli term file, made by PauliTermStreamer.from_file(path).\n\n"
                      "Iterating yields (PauliString, float) pairs in file order.",
      .streamer_from_file = "from_file(path)\n--\n\nOpen a gzip-compressed binary file for lazy streaming.\n\n"
                            "Only the header is read here; iterating yields (PauliString, float) pairs one record at a\n"
                            "time. A read error raises OSError, and every later read raises it again.",
  };
};

using PauliSumClass = TermSumClass<PauliSumTraits>;

}  // namespace

// The function-local static builds the type once, on the first call, and every later call returns
// the same pointer. If create_sum_type throws, the static stays uninitialised and the next call
// tries again.
PyTypeObject* pauli_term_sum_type() {
  static PyTypeObject* tp = PauliSumClass::create_sum_type();
  return tp;
}

// Builds the streamer type once in the same way.
PyTypeObject* pauli_term_streamer_type() {
  static PyTypeObject* tp = PauliSumClass::create_streamer_type();
  return tp;
}

// Returns a plain bool and cannot throw, so it suits type checks that must not raise.
bool is_pauli_term_sum(PyObject* obj) noexcept { return is_instance(obj, pauli_term_sum_type()); }

// Raises TypeError for anything that is not a PauliTermSum. A caller should hold
// pauli_term_sum_flag(obj) for as long as it uses the reference.
PauliTermSum& pauli_term_sum_of(PyObject* obj) { return PauliSumClass::of(obj); }

BorrowFlag& pauli_term_sum_flag(PyObject* obj) noexcept { return PauliSumClass::flag(obj); }

// The sum is moved in, so the new Python object owns it.
Ref pauli_term_sum_into_python(PauliTermSum sum) { return PauliSumClass::into_python(std::move(sum)); }

PauliTermStreamer& pauli_term_streamer_of(PyObject* obj) { return PauliSumClass::streamer_of(obj); }

// Reads the streamer's borrow flag directly through flag_of<PauliTermStreamer>.
BorrowFlag& pauli_term_streamer_flag(PyObject* obj) noexcept { return flag_of<PauliTermStreamer>(obj); }

}  // namespace tarvex::pauli
