/// The Python classes `MajoranaTermSum` and `MajoranaTermStreamer`: the shared term-sum classes
/// over Majorana monomials.

#include "majorana/termsum_py.h"

#include "ext/term_sum_class.h"
#include "majorana/monomial_py.h"

namespace tarvex::majorana {

using ext::BorrowFlag;
using ext::Ref;
using ext::TermSumClass;
using ext::TermSumDocs;

namespace {

// The compile-time description TermSumClass reads to build both Python types. It gives the basis,
// the type names, the accessors for the two type objects, the conversions of single monomials and
// every docstring.
struct MajoranaSumTraits {
  using Basis = MajoranaBasis;
  static constexpr const char* kName = "MajoranaTermSum";
  // Name of the Python streamer class. Its C++ counterpart in streamer.h is io::TermStreamer over
  // MajoranaMonomial, whose header unit count is the mode count.
  static constexpr const char* kStreamerName = "MajoranaTermStreamer";
  // Both accessors return the statics defined below, so the shared class checks against, and
  // creates instances of, the one sum type and the one streamer type.
  static PyTypeObject* sum_type() { return majorana_term_sum_type(); }
  static PyTypeObject* streamer_type() { return majorana_term_streamer_type(); }
  // Reads a monomial argument without copying it; any other object raises the TypeError of
  // majorana_monomial_ref.
  static const MajoranaMonomial& term_ref(PyObject* obj) { return majorana_monomial_ref(obj); }
  // Moves m into a new box, so each term handed back to Python is its own object.
  static Ref term_into_python(MajoranaMonomial m) { return majorana_monomial_into_python(std::move(m)); }

  // The class text says monomials that differ only in n_modes are one term. This follows from
  // MajoranaMonomial equality and hashing using the mask alone, and MajoranaBasis::fit_to_register
  // recomputes the parity plane on the store's register when the site counts differ.
  static constexpr TermSumDocs docs{
      .cls = "MajoranaTermSum(terms=None, dtype=None)\n--\n\n"
             "A mutable, weighted sum of Majorana monomials with real coefficients.\n\n"
             "Arguments:\n"
             "    terms: Optional initial mapping of MajoranaMonomial to real coefficient.\n"
             "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".\n\n"
             "Monomials that differ only in n_modes are one term. The first monomial stored into an\n"
             "empty sum fixes its mode count; every term is read back on that register.",
      .add = "add($self, term, coeff)\n--\n\n"
             "Add *coeff* * *term* to the sum, accumulating if the monomial is already present.",
      .items = "items($self)\n--\n\nReturn all (monomial, coefficient) pairs.",
      .copy = "copy($self)\n--\n\nReturn a shallow copy of this term sum.",
      .scale = "scale($self, factor)\n--\n\nMultiply every coefficient by *factor* in-place.",
      .merge = "merge($self, other)\n--\n\n"
               "Add all terms from *other* into this sum. Both sums must share the same dtype.",
      .norm_squared = "norm_squared($self)\n--\n\nReturn the sum of |coefficient|^2 over all terms.",
      .truncate = "truncate($self, policy)\n--\n\n"
                  "Deduplicate and remove terms according to *policy*.\n\n"
                  "A TruncationPolicy keeps the terms within its weight cutoff whose |coefficient| is at\n"
                  "least its coefficient cutoff; any other object is asked should_truncate(weight,\n"
                  "abs_coeff) for every term, and True removes the term.",
      .apply_damping = "apply_damping($self, noise, active_modes)\n--\n\n"
                       "Apply noise damping to every coefficient.\n\n"
                       "A UniformNoiseModel multiplies each coefficient by exp(-damping * weight); any other\n"
                       "object is asked damping_factor(weight, active_modes) for every term before any\n"
                       "coefficient changes.",
      .save = "save($self, path)\n--\n\n"
              "Save this term sum to a gzip-compressed binary file. Coefficients are\n"
              "always widened to f64 on disk regardless of in-memory precision.\n\n"
              "An existing file is replaced only once the new one is complete.",
      .from_file = "from_file(path)\n--\n\n"
                   "Load a MajoranaTermSum from a gzip-compressed binary file saved by `propagate` or\n"
                   "`expectation_value`. Always loads as float64 (the file format's precision).\n\n"
                   "When a monomial occurs more than once, its last coefficient is kept.",
      .merge_from_file = "merge_from_file($self, streamer)\n--\n\n"
                         "Stream terms from a file and merge them into this sum one at a time,\n"
                         "accumulating coefficients for monomials already present. The file is\n"
                         "always f64; values are cast down if this sum is float32.\n\n"
                         "Ctrl-C stops the merge with KeyboardInterrupt between two records (or after the\n"
                         "last, in the read to the file's end): the records merged so far stay in the sum,\n"
                         "and the streamer stands at the first record left, so merging from it again (or\n"
                         "iterating it) goes on from there.\n\n"
                         "Arguments:\n"
                         "    streamer: A MajoranaTermStreamer opened with MajoranaTermStreamer.from_file().",
      .dtype = "Coefficient precision: \"float64\" or \"float32\".",
      .sparse_key_bytes = "Bytes of resident sparse key storage held by this term sum.\n\n"
                          "Keys only: coefficients and merge metadata are excluded.",
      .streamer_cls = "Lazy reader of a Majorana term file, made by MajoranaTermStreamer.from_file(path).\n\n"
                      "Iterating yields (MajoranaMonomial, float) pairs in file order.",
      .streamer_from_file = "from_file(path)\n--\n\n"
                            "Open a gzip-compressed binary file for lazy streaming.\n\n"
                            "Arguments:\n"
                            "    path: Path to a file written by `MajoranaTermSum.save()`.",
  };
};

using MajoranaSumClass = TermSumClass<MajoranaSumTraits>;

}  // namespace

// A function-local static: the sum type object is created once, on its first request, by the
// shared class template.
PyTypeObject* majorana_term_sum_type() {
  static PyTypeObject* tp = MajoranaSumClass::create_sum_type();
  return tp;
}

// The streamer type is a separate object from the sum type, made by its own call and likewise
// cached.
PyTypeObject* majorana_term_streamer_type() {
  static PyTypeObject* tp = MajoranaSumClass::create_streamer_type();
  return tp;
}

// The TermTable held by a MajoranaTermSum object; the propagator reaches sums through this same
// accessor.
MajoranaTermSum& majorana_term_sum_of(PyObject* obj) { return MajoranaSumClass::of(obj); }

// The object's BorrowFlag, which the propagator also reads through its traits.
BorrowFlag& majorana_term_sum_flag(PyObject* obj) noexcept { return MajoranaSumClass::flag(obj); }

// Takes the table by value and moves it into the new Python object.
Ref majorana_term_sum_into_python(MajoranaTermSum sum) { return MajoranaSumClass::into_python(std::move(sum)); }

}  // namespace tarvex::majorana
