/// The Python class `PauliTermSum`: construction, element access, copy and storage figures.
/// Readers hold the sum shared and writers exclusively for the whole call, so Python code run
/// during a call (a coefficient's __float__, a callback) cannot change the sum under it.

#include "pauli/termsum_py.h"

#include <string>
#include <vector>

#include "ext/args.h"
#include "pauli/string_py.h"

namespace tarvex::py {

using pauli::PauliString;
using pauli::PauliTermSum;

namespace {

std::vector<PyMethodDef>& registered_methods() {
  static std::vector<PyMethodDef> methods;
  return methods;
}
bool g_type_created = false;

PauliTermSum& sum_of(PyObject* self) noexcept { return unbox<PauliTermSum>(self); }
BorrowFlag& flag(PyObject* self) noexcept { return flag_of<PauliTermSum>(self); }

pauli::Dtype parse_dtype(PyObject* o) {
  if (o == nullptr || o == Py_None) return pauli::Dtype::F64;
  const std::string d = arg("dtype", [&] { return to_str(o); });
  if (d == "float64") return pauli::Dtype::F64;
  if (d == "float32") return pauli::Dtype::F32;
  throw ValueError("unknown dtype: " + d);
}

PyObject* sum_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    static const char* const names[] = {"terms", "dtype"};
    const auto a = bind("PauliTermSum.__new__", names, 0, args, kwargs);
    PyObject* terms = a.given(0) ? a[0] : nullptr;
    if (terms && !PyDict_Check(terms)) arg("terms", [&] { cannot_cast(terms, "dict"); });
    PauliTermSum sum(parse_dtype(a[1]));
    if (terms && PyDict_GET_SIZE(terms) > 0) {
      sum.row_index.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(terms)));
      // The dict's own item iterator (not an override of a subclass), which refuses a dict
      // that a value's conversion changes.
      Ref view = Ref::checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyDict_Type), "items", "O", terms));
      Ref it = Ref::checked(PyObject_GetIter(view.get()));
      while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        PauliString key = pauli_string_from_python(PyTuple_GET_ITEM(item.get(), 0));
        const double value = to_f64(PyTuple_GET_ITEM(item.get(), 1));
        sum.add(std::move(key), value);
      }
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
    }
    return make_box(tp, std::move(sum));
  });
}

Ref add(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"term", "coeff"};
  const auto a = bind("add", names, 2, args, nargsf, kwnames);
  ExclusiveBorrow hold(flag(self));
  PauliString term = arg("term", [&] { return pauli_string_from_python(a[0]); });
  const double coeff = arg("coeff", [&] { return to_f64(a[1]); });
  sum_of(self).add(std::move(term), coeff);
  return none();
}

Ref items(PyObject* self) {
  SharedBorrow hold(flag(self));
  const auto rows = sum_of(self).items();
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Ref s = pauli_string_into_python(rows[i].first);
    Ref c = from_f64(rows[i].second);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(2, s.get(), c.get())));
  }
  return list;
}

Ref copy(PyObject* self) {
  SharedBorrow hold(flag(self));
  return pauli_term_sum_into_python(sum_of(self).copy());
}

Ref get_dtype(PyObject* self) {
  SharedBorrow hold(flag(self));
  return str(sum_of(self).dtype_name());
}

Ref get_sparse_key_bytes(PyObject* self) {
  SharedBorrow hold(flag(self));
  return from_u64(sum_of(self).sparse_key_bytes());
}

Py_ssize_t sum_length(PyObject* self) noexcept {
  return guard<Py_ssize_t>(-1, [&] {
    SharedBorrow hold(flag(self));
    return static_cast<Py_ssize_t>(sum_of(self).rows());
  });
}

PyObject* sum_subscript(PyObject* self, PyObject* key) noexcept {
  return entry([&] {
    SharedBorrow hold(flag(self));
    const PauliString& term = arg("term", [&]() -> const PauliString& { return pauli_string_ref(key); });
    return from_f64(sum_of(self).get(term));
  });
}

/// Iteration and `in` reach this slot with integer indexes, which are refused as keys.
PyObject* sum_item(PyObject* self, Py_ssize_t i) noexcept {
  PyObject* index = PyLong_FromSsize_t(i);
  if (!index) return nullptr;
  PyObject* r = sum_subscript(self, index);
  Py_DECREF(index);
  return r;
}

int sum_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
  return guard<int>(-1, [&] {
    if (value == nullptr) throw NotImplementedError("can't delete item");
    ExclusiveBorrow hold(flag(self));
    PauliString term = arg("term", [&] { return pauli_string_from_python(key); });
    const double coeff = arg("coeff", [&] { return to_f64(value); });
    sum_of(self).set(std::move(term), coeff);
    return 0;
  });
}

PyGetSetDef g_getset[] = {
    {"dtype", TARVEX_GETTER(get_dtype), nullptr, "Coefficient precision: \"float64\" or \"float32\".", nullptr},
    {"sparse_key_bytes", TARVEX_GETTER(get_sparse_key_bytes), nullptr,
     "Bytes of resident sparse key storage held by this term sum.\n\n"
     "8 bytes per reserved row boundary plus 4 bytes per reserved set-bit position of the\n"
     "stored X and Z masks; coefficients and the lookup index are not counted.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyMethodDef kOwnMethods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TARVEX_FASTCALL(add))), METH_FASTCALL | METH_KEYWORDS,
     "add($self, term, coeff)\n--\n\n"
     "Add *coeff* x *term* to the sum, accumulating if the monomial is already present."},
    {"items", TARVEX_NOARGS(items), METH_NOARGS, "items($self)\n--\n\nReturn all (monomial, coefficient) pairs."},
    {"copy", TARVEX_NOARGS(copy), METH_NOARGS, "copy($self)\n--\n\nReturn a shallow copy of this term sum."},
};

const char kDoc[] =
    "PauliTermSum(terms=None, dtype=None)\n--\n\n"
    "A mutable, weighted sum of Pauli strings with real coefficients.\n\n"
    "*terms* is None or a dict from PauliString to a real number; *dtype* is \"float64\"\n"
    "(the default) or \"float32\". Strings that differ only in n_qubits are one term. The\n"
    "first string stored into an empty sum fixes its qubit count.";

PyTypeObject* create_type() {
  static std::vector<PyMethodDef> methods;
  methods.assign(std::begin(kOwnMethods), std::end(kOwnMethods));
  methods.insert(methods.end(), registered_methods().begin(), registered_methods().end());
  methods.push_back({nullptr, nullptr, 0, nullptr});
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&sum_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<PauliTermSum>)},
      {Py_mp_length, reinterpret_cast<void*>(&sum_length)},
      {Py_mp_subscript, reinterpret_cast<void*>(&sum_subscript)},
      {Py_mp_ass_subscript, reinterpret_cast<void*>(&sum_ass_subscript)},
      {Py_sq_item, reinterpret_cast<void*>(&sum_item)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, g_getset},
      {0, nullptr},
  };
  PyTypeObject* tp = make_type("tarvex._native_core.PauliTermSum", sizeof(Box<PauliTermSum>), 0, true, slots);
  g_type_created = true;
  return tp;
}

}  // namespace

PauliTermSumMethod::PauliTermSumMethod(PyMethodDef def) {
  TARVEX_CHECK(!g_type_created, "PauliTermSum method registered after the class was created");
  registered_methods().push_back(def);
}

PyTypeObject* pauli_term_sum_type() {
  static PyTypeObject* tp = create_type();
  return tp;
}

bool is_pauli_term_sum(PyObject* obj) noexcept { return is_instance(obj, pauli_term_sum_type()); }

PauliTermSum& pauli_term_sum_of(PyObject* obj) { return cast_arg<PauliTermSum>(obj, pauli_term_sum_type(), "PauliTermSum"); }

BorrowFlag& pauli_term_sum_flag(PyObject* obj) noexcept { return flag(obj); }

Ref pauli_term_sum_into_python(PauliTermSum sum) { return make_box(pauli_term_sum_type(), std::move(sum)); }

}  // namespace tarvex::py
