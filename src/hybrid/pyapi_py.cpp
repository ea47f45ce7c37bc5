/// `hybrid_expectation`: a Pauli term sum against a matrix-product state given as NumPy arrays.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ext/args.h"
#include "ext/interrupt.h"
#include "ext/registry.h"
#include "ext/types.h"
#include "hybrid/contract.h"
#include "hybrid/mps.h"
#include "pauli/termsum_py.h"

namespace tarvex::hybrid {

using ext::ErrorAlreadySet;
using ext::Ref;
using ext::SharedBorrow;
using ext::bind;
using ext::entry;
using ext::from_f64;
using ext::signature;
using ext::throw_error;
using ext::type_name;
namespace {


constexpr char kMpsArg[] = "argument 'mps_arrays': ";

/// A buffer view held until the copy is made (the exporter cannot resize meanwhile). Never
/// moved: an exporter may point the view's shape into the view itself.
class HeldBuffer {
 public:
  HeldBuffer() noexcept = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  /// False when the object exports no strided buffer; other failures stay set and throw.
  bool acquire(PyObject* o) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) == 0) {
      held_ = true;
      return true;
    }
    if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
        PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return false;
    }
    throw ErrorAlreadySet{};
  }
  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

/// numpy.ndarray, imported on first need and kept for the process. Not a function-local
/// static: the import may release the interpreter lock, and a static's guard would then block
/// a second caller that holds it.
PyTypeObject* ndarray_type() {
  static PyObject* cached = nullptr;
  if (!cached) {
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    Ref tp = Ref::checked(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (!PyType_Check(tp.get())) throw_error(PyExc_TypeError, "numpy.ndarray is not a type");
    if (!cached) cached = tp.release();
  }
  return reinterpret_cast<PyTypeObject*>(cached);
}

/// The item format of a complex128 in native byte order ("Zd", with an optional order prefix).
bool is_native_complex128(const Py_buffer& v) {
  if (v.itemsize != 16 || v.format == nullptr) return false;
  const char* f = v.format;
  if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little) ||
      (*f == '>' && std::endian::native == std::endian::big))
    ++f;
  return std::strcmp(f, "Zd") == 0;
}

/// Reads the site arrays: every item checked first, then every array copied in order.
std::vector<MpsTensor> tensors_from_arrays(PyObject* seq) {
  if (PyUnicode_Check(seq)) throw TypeError(std::string(kMpsArg) + "'str' object cannot be cast as a sequence of arrays");
  if (!PySequence_Check(seq)) throw TypeError(std::string(kMpsArg) + "'" + type_name(seq) + "' object cannot be cast as 'Sequence'");
  Py_ssize_t hint = PySequence_Size(seq);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  std::vector<std::unique_ptr<HeldBuffer>> views;
  views.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 4096)));  // only a hint
  Ref iter = Ref::checked(PyObject_GetIter(seq));
  for (std::size_t i = 0;; ++i) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      break;
    }
    auto buf = std::make_unique<HeldBuffer>();
    const bool ok = PyObject_TypeCheck(item.get(), ndarray_type()) && buf->acquire(item.get()) &&
                    buf->view().ndim == 3 && is_native_complex128(buf->view());
    if (!ok)
      throw TypeError(std::string(kMpsArg) + "item " + std::to_string(i) + " ('" + type_name(item.get()) +
                      "' object) cannot be cast as a three-dimensional complex128 'ndarray'");
    views.push_back(std::move(buf));
  }
  std::vector<MpsTensor> tensors;
  tensors.reserve(views.size());
  for (const auto& b : views) {
    const Py_buffer& v = b->view();
    tensors.push_back(MpsTensor::from_strided(
        static_cast<const std::byte*>(v.buf),
        {static_cast<std::size_t>(v.shape[0]), static_cast<std::size_t>(v.shape[1]), static_cast<std::size_t>(v.shape[2])},
        {v.strides[0], v.strides[1], v.strides[2]}));
  }
  return tensors;
}

constexpr char kHybridExpectationDoc[] =
    "hybrid_expectation(observable, mps_arrays)\n--\n\n"
    "Computes \u03a3_i c_i \u27e8\u03a8|P_i|\u03a8\u27e9 / \u27e8\u03a8|\u03a8\u27e9 (its real part) over every term in "
    "`observable`, for |\u03a8\u27e9 given as a list of MPS site tensors of shape "
    "`(bond_left, 2, bond_right)` with dummy size-1 bonds at the open boundaries. The state need "
    "not be normalised.\n\n"
    "Args:\n"
    "    observable: A Heisenberg-propagated `PauliTermSum`.\n"
    "    mps_arrays: Site tensors in left-to-right qubit order, complex128, rank-3, contiguous.\n"
    "        Any memory layout is read correctly; the arrays are only read.\n\n"
    "Returns:\n"
    "    float: the expectation value; NaN for a state of zero norm.";

Ref hybrid_expectation(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto [observable, mps_arrays] = bind<signature(kHybridExpectationDoc)>(args, nargsf, kwnames);
  const pauli::PauliTermSum& obs = observable.as(pauli::pauli_term_sum_of);
  // Held for reading to the end of the call; the lock is never released in between.
  SharedBorrow hold(pauli::pauli_term_sum_flag(observable));
  // The contraction reads only the register's qubits: a term with bits past it would count as
  // the term without them.
  storage::check_inside_register(obs);

  std::vector<MpsTensor> tensors = tensors_from_arrays(mps_arrays);
  const Mps mps = Mps::make(std::move(tensors));
  const std::uint64_t n_qubits = obs.n_units();
  if (mps.n() != n_qubits)
    throw ValueError("mps_arrays has " + std::to_string(mps.n()) + " sites but observable is defined on " +
                     std::to_string(n_qubits) + " qubits");
  return ext::interruptible([&] {
    const Environments env = Environments::make(mps);
    const storage::TermStore<double> terms = obs.as_f64();
    const TermRows rows = TermRows::of(terms);
    const Complex sum = hybrid_expectation_sum(rows, mps, env);
    return from_f64(normalised_real(sum, env.norm()));
  });
}

PyMethodDef g_hybrid_expectation_def = {
    "hybrid_expectation",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(+[](PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                                                    PyObject* kwnames) noexcept -> PyObject* {
      return entry([&] { return hybrid_expectation(self, args, nargsf, kwnames); });
    })),
    METH_FASTCALL | METH_KEYWORDS,
    kHybridExpectationDoc};

}  // namespace

PyMethodDef* hybrid_expectation_def() { return &g_hybrid_expectation_def; }

}  // namespace tarvex::hybrid
