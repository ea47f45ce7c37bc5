/// The two surrogate model classes share every method; they differ in their names and texts.
/// Methods take a shared borrow for the whole call: none changes the model.

#include "surrogate/model_py.h"

#include <cstring>
#include <string>
#include <vector>

#include "ext/args.h"
#include "ext/interrupt.h"
#include "ext/registry.h"
#include "ext/types.h"

namespace tarvex::surrogate {

using ext::BorrowFlag;
using ext::Box;
using ext::Ref;
using ext::ReleaseGil;
using ext::interruptible;
using ext::SharedBorrow;
using ext::as_cfunction;
using ext::bind;
using ext::box_dealloc;
using ext::entry;
using ext::flag_of;
using ext::from_f64;
using ext::from_u64;
using ext::iterate_items;
using ext::make_box;
using ext::make_type;
using ext::none;
using ext::signature;
using ext::str;
using ext::to_f64;
using ext::to_path;
using ext::to_str;
using ext::type_name;
using ext::unbox;


namespace {

/// A 64-bit float buffer view of an object, when it offers one (NumPy arrays and the like).
class FloatBuffer {
 public:
  // The view is held only when the object exposes a buffer that can be taken read-only with
  // strides and format. Otherwise usable() stays false and the caller falls back to reading a
  // sequence.
  explicit FloatBuffer(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return;
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();  // not readable as records: the sequence path decides
      return;
    }
    held_ = true;
    const char* f = view_.format ? view_.format : "B";
    // Skips a native or little-endian byte-order prefix, so "d", "<d", "=d" and "@d" all count as
    // doubles. A ">d" or "!d" buffer is not accepted, nor is one with no format, which is read as
    // unsigned bytes.
    if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
    ok_ = std::strcmp(f, "d") == 0 && view_.itemsize == sizeof(double);
  }
  ~FloatBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;

  // The buffer is used only if it holds doubles and has exactly the requested number of
  // dimensions; anything else leaves the caller to take the sequence path.
  bool usable(int ndim) const noexcept { return ok_ && view_.ndim == ndim; }
  Py_ssize_t extent(int d) const noexcept { return view_.shape[d]; }
  // Elements are found through the strides rather than by assuming contiguous memory, so sliced or
  // transposed arrays read correctly. memcpy in read avoids an unaligned double load.
  double at(Py_ssize_t i) const noexcept { return read(static_cast<const char*>(view_.buf) + i * view_.strides[0]); }
  double at(Py_ssize_t i, Py_ssize_t j) const noexcept {
    return read(static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1]);
  }

 private:
  static double read(const char* p) noexcept {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  Py_buffer view_{};
  bool held_ = false;
  bool ok_ = false;
};

/// A sequence (not a str) of numbers convertible to float.
std::vector<double> to_floats(PyObject* o) {
  {
    // The inner scope releases the buffer before the sequence path runs. A one-dimensional float64
    // array of length 3 is copied into three doubles.
    FloatBuffer buf(o);
    if (buf.usable(1)) {
      std::vector<double> out(static_cast<std::size_t>(buf.extent(0)));
      for (Py_ssize_t i = 0; i < buf.extent(0); ++i) out[static_cast<std::size_t>(i)] = buf.at(i);
      return out;
    }
  }
  // A str is a sequence, but it is refused here so that its characters are never handed to to_f64
  // one by one.
  if (PyUnicode_Check(o) || !PySequence_Check(o))
    throw TypeError("'" + type_name(o) + "' object cannot be converted to a list of floats");
  const std::vector<Ref> items = iterate_items(o);
  std::vector<double> out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = to_f64(items[i].get());
  return out;
}

/// A sequence (not a str) of such sequences.
std::vector<std::vector<double>> to_float_lists(PyObject* o) {
  {
    FloatBuffer buf(o);
    // A two-dimensional float64 buffer of shape (n, m) becomes n rows of m values each. Other
    // inputs are read row by row through to_floats, so there the rows may differ in length.
    if (buf.usable(2)) {
      std::vector<std::vector<double>> out(static_cast<std::size_t>(buf.extent(0)));
      for (Py_ssize_t i = 0; i < buf.extent(0); ++i) {
        std::vector<double>& row = out[static_cast<std::size_t>(i)];
        row.resize(static_cast<std::size_t>(buf.extent(1)));
        for (Py_ssize_t j = 0; j < buf.extent(1); ++j) row[static_cast<std::size_t>(j)] = buf.at(i, j);
      }
      return out;
    }
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o))
    throw TypeError("'" + type_name(o) + "' object cannot be converted to a list of lists of floats");
  const std::vector<Ref> items = iterate_items(o);
  std::vector<std::vector<double>> out;
  out.reserve(items.size());
  for (const Ref& item : items) out.push_back(to_floats(item.get()));
  return out;
}

/// An unsigned 128-bit count as a Python int.
Ref from_u128(u128 v) {
  // from_u64 takes only 64 bits, so the value is split into two halves and rebuilt as (hi << 64) |
  // lo with Python ints. For example, 2^64 + 5 gives hi 1 and lo 5.
  Ref hi = from_u64(static_cast<std::uint64_t>(v >> 64));
  Ref lo = from_u64(static_cast<std::uint64_t>(v));
  Ref shift = from_u64(64);
  Ref high = Ref::checked(PyNumber_Lshift(hi.get(), shift.get()));
  return Ref::checked(PyNumber_Or(high.get(), lo.get()));
}

const SurrogateModel& model(PyObject* self) noexcept { return unbox<SurrogateModel>(self); }
/// A model is only ever borrowed shared, so the plain borrows of calls that let other threads go
/// on (evaluation) never stand in the way of a forked child's calls.
BorrowFlag& flag(PyObject* self) noexcept { return flag_of<SurrogateModel>(self); }

// Each getter holds a shared borrow only for as long as it takes to read one count.
Ref get_n_params(PyObject* self) {
  SharedBorrow hold(flag(self));
  return from_u64(model(self).n_params());
}
Ref get_n_terms(PyObject* self) {
  SharedBorrow hold(flag(self));
  return from_u64(model(self).terms().size());
}
Ref get_n_monomials(PyObject* self) {
  SharedBorrow hold(flag(self));
  // The monomial count is 128-bit, so it goes through from_u128 rather than from_u64.
  return from_u128(model(self).n_monomials());
}

/// The per-class names and texts.
struct PauliFlavor {
  static constexpr const char* name = "PauliSurrogateModel";
  static constexpr const char* qualified = "tarvex._native_core.PauliSurrogateModel";
  static constexpr const char* doc = "Compiled surrogate model for Pauli observables.";
  // bind parses the arguments from the text before "--", and the same line serves as the method's
  // Python text signature. The two flavors accept the same parameters only while these lines
  // agree.
  static constexpr const char* evaluate_doc = "evaluate($self, params)\n--\n\n";
  static constexpr const char* save_doc = "save($self, path)\n--\n\nSave to a gzip-compressed binary file.";
  static constexpr const char* load_doc = "load(path)\n--\n\nLoad a model from a file produced by `save`.";
  static constexpr const char* n_params_doc = "Number of parameter indices used by this model.";
  static constexpr const char* n_terms_doc = "Number of compiled terms.";
  static PyTypeObject* type() { return pauli_surrogate_model_type(); }
};

struct MajoranaFlavor {
  static constexpr const char* name = "MajoranaSurrogateModel";
  static constexpr const char* qualified = "tarvex._native_core.MajoranaSurrogateModel";
  static constexpr const char* doc = "Compiled surrogate model for Majorana observables.";
  static constexpr const char* evaluate_doc =
      "evaluate($self, params)\n--\n\n"
      "Evaluate the expectation value. `params[i]` is the angle (radians) for parameter `i`.";
  static constexpr const char* save_doc = "save($self, path)\n--\n\n";
  static constexpr const char* load_doc = "load(path)\n--\n\n";
  // A null doc leaves these attributes without a docstring.
  static constexpr const char* n_params_doc = nullptr;
  static constexpr const char* n_terms_doc = nullptr;
  static PyTypeObject* type() { return majorana_surrogate_model_type(); }
};

constexpr char kEvaluateBatchDoc[] = "evaluate_batch($self, param_sets)\n--\n\n";

template <class F>
struct ModelClass {
  // A model with 3 terms and 2 parameters shows as "PauliSurrogateModel(n_terms=3, n_params=2)".
  // The slot is noexcept, so the work runs inside entry.
  static PyObject* repr(PyObject* self) noexcept {
    return entry([&] {
      SharedBorrow hold(flag(self));
      const SurrogateModel& m = model(self);
      return str(std::string(F::name) + "(n_terms=" + std::to_string(m.terms().size()) +
                 ", n_params=" + std::to_string(m.n_params()) + ")");
    });
  }

  static Ref evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [params] = bind<signature(F::evaluate_doc)>(args, nargsf, kwnames);
    SharedBorrow hold(flag(self));
    // The parameters are converted under the borrow but while the lock is still held, because
    // to_floats touches Python objects.
    const std::vector<double> values = params.as(to_floats);
    double value;
    {
      // The lock is released only around the arithmetic. values is already a C++ vector, so no
      // Python object is touched while other threads run, and the shared borrow is held
      // throughout.
      ReleaseGil nogil;
      value = model(self).evaluate(values);
    }
    return from_f64(value);
  }

  static Ref evaluate_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [param_sets] = bind<signature(kEvaluateBatchDoc)>(args, nargsf, kwnames);
    SharedBorrow hold(flag(self));
    const std::vector<std::vector<double>> sets = param_sets.as(to_float_lists);
    // Unlike evaluate, the batch runs inside interruptible, with the lock released inside it for
    // the evaluation itself.
    const std::vector<double> values = interruptible([&] {
      ReleaseGil nogil;
      return model(self).evaluate_batch(sets);
    });
    // The list is created at its full length, and each slot is filled by PyList_SET_ITEM, which
    // takes over the reference; this is why release() is called.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_f64(values[i]).release());
    return list;
  }

  static Ref save(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [path] = bind<signature(F::save_doc)>(args, nargsf, kwnames);
    SharedBorrow hold(flag(self));
    // The path is converted before anything is written, so a bad path argument fails before the
    // file is touched.
    const std::string file = path.as(to_path);
    interruptible([&] { model(self).save(file); });
    return none();
  }

  /// Either class loads any model file; the result is an instance of the class it was called on.
  static Ref load(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // No borrow is taken because no existing model is read: the result is a new object. A failed
    // load throws before any object is created.
    const auto [path] = bind<signature(F::load_doc)>(args, nargsf, kwnames);
    const std::string file = path.as(to_path);
    return make_box(F::type(), interruptible([&] { return SurrogateModel::load(file); }));
  }

  // METH_STATIC lets load be called on the class itself, for example
  // PauliSurrogateModel.load(path). The all-null entry ends the table.
  static inline PyMethodDef methods[] = {
      {"evaluate", as_cfunction(TARVEX_FASTCALL(evaluate)), METH_FASTCALL | METH_KEYWORDS, F::evaluate_doc},
      {"evaluate_batch", as_cfunction(TARVEX_FASTCALL(evaluate_batch)), METH_FASTCALL | METH_KEYWORDS,
       kEvaluateBatchDoc},
      {"save", as_cfunction(TARVEX_FASTCALL(save)), METH_FASTCALL | METH_KEYWORDS, F::save_doc},
      {"load", as_cfunction(TARVEX_FASTCALL(load)), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, F::load_doc},
      {nullptr, nullptr, 0, nullptr},
  };

  // None of the three attributes has a setter, so all are read-only from Python.
  static inline PyGetSetDef getset[] = {
      {"n_params", TARVEX_GETTER(get_n_params), nullptr, F::n_params_doc, nullptr},
      {"n_terms", TARVEX_GETTER(get_n_terms), nullptr, F::n_terms_doc, nullptr},
      {"n_monomials", TARVEX_GETTER(get_n_monomials), nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static PyTypeObject* create() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(F::doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<SurrogateModel>)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    // The type has no tp_new slot and sets DISALLOW_INSTANTIATION, so calling the class raises.
    // Instances come only from load and the wrap functions below.
    return make_type(F::qualified, sizeof(Box<SurrogateModel>), Py_TPFLAGS_DISALLOW_INSTANTIATION, false, slots);
  }
};

}  // namespace

PyTypeObject* pauli_surrogate_model_type() {
  // The function-local static creates the class once, on the first call, and every later call
  // returns the same type object.
  static PyTypeObject* tp = ModelClass<PauliFlavor>::create();
  return tp;
}

PyTypeObject* majorana_surrogate_model_type() {
  static PyTypeObject* tp = ModelClass<MajoranaFlavor>::create();
  return tp;
}

// The model is moved into the new object, so the caller's SurrogateModel is left in a moved-from
// state.
Ref wrap_pauli_surrogate_model(SurrogateModel m) { return make_box(pauli_surrogate_model_type(), std::move(m)); }
Ref wrap_majorana_surrogate_model(SurrogateModel m) { return make_box(majorana_surrogate_model_type(), std::move(m)); }

}  // namespace tarvex::surrogate
