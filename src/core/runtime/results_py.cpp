/// The Python class `PropagationResult`: an immutable record, read without a borrow.

#include "core/runtime/results_py.h"

#include <string>

#include "core/format.h"
#include "ext/args.h"
#include "ext/types.h"

namespace tarvex::runtime {

using ext::Box;
using ext::ErrorAlreadySet;
using ext::Ref;
using ext::bind;
using ext::box_dealloc;
using ext::entry;
using ext::from_f64;
using ext::from_u64;
using ext::iterate_items;
using ext::make_box;
using ext::make_type;
using ext::signature;
using ext::str;
using ext::to_f64;
using ext::to_u64;
using ext::type_name;
using ext::unbox;

namespace {

// Every getter and the repr read the record through this. The setters in g_getset are null, so the
// record never changes after result_new.
const PropagationResult& self_of(PyObject* self) noexcept { return unbox<PropagationResult>(self); }

/// A sequence (not a str) of unsigned 64-bit counts.
std::vector<std::uint64_t> to_counts(PyObject* o) {
  // A str passes PySequence_Check, so it is refused here before its characters could be read as
  // counts.
  if (PyUnicode_Check(o)) throw TypeError("'str' object cannot be converted to a list of counts");
  if (!PySequence_Check(o)) throw TypeError("'" + type_name(o) + "' object cannot be converted to a list of counts");
  std::vector<std::uint64_t> out;
  for (const Ref& item : iterate_items(o)) out.push_back(to_u64(item.get()));
  return out;
}

// bind<signature(kDoc)> takes the constructor's parameter names and defaults from this first line,
// so editing it changes which arguments result_new accepts. The "--" line marks where the
// signature ends and the docstring begins.
constexpr char kDoc[] =
    "PropagationResult(expectation_value, n_terms, sparse_key_bytes=0, terms_below_cutoff=0)\n--\n\n"
    "Outcome of a propagator's expectation_value run.";

PyObject* result_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    // The structured binding yields the four arguments in the order kDoc lists them.
    const auto [expectation_value, n_terms, sparse_key_bytes, terms_below_cutoff] = bind<signature(kDoc)>(args, kwargs);
    PropagationResult r;
    r.expectation_value = expectation_value.as(to_f64);
    r.n_terms = n_terms.as(to_counts);
    // as_or supplies 0 when the optional argument is omitted, matching the defaults written in
    // kDoc.
    r.sparse_key_bytes = sparse_key_bytes.as_or(to_u64, 0);
    r.terms_below_cutoff = terms_below_cutoff.as_or(to_u64, 0);
    return make_box(tp, std::move(r));
  });
}

Ref get_expectation_value(PyObject* self) { return from_f64(self_of(self).expectation_value); }
Ref get_sparse_key_bytes(PyObject* self) { return from_u64(self_of(self).sparse_key_bytes); }
Ref get_terms_below_cutoff(PyObject* self) { return from_u64(self_of(self).terms_below_cutoff); }
Ref get_n_terms(PyObject* self) {
  const auto& v = self_of(self).n_terms;
  // Each read builds a new list, so changing it leaves the record untouched. PyList_SET_ITEM takes
  // over the item's reference, hence release(), and the list is v.size() long, so every slot gets
  // filled.
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_u64(v[i]).release());
  return list;
}

PyObject* result_repr(PyObject* self) noexcept {
  return entry([&] {
    const PropagationResult& r = self_of(self);
    // Only the length of n_terms is shown, so the repr stays short however many gates a run
    // applied.
    return str("PropagationResult(expectation_value=" + format_float(r.expectation_value) + ", n_terms=[" +
               std::to_string(r.n_terms.size()) + " entries], sparse_key_bytes=" + std::to_string(r.sparse_key_bytes) +
               ", terms_below_cutoff=" + std::to_string(r.terms_below_cutoff) + ")");
  });
}

PyGetSetDef g_getset[] = {
    {"expectation_value", TARVEX_GETTER(get_expectation_value), nullptr, "Expectation value of the evolved observable.",
     nullptr},
    {"n_terms", TARVEX_GETTER(get_n_terms), nullptr, "Live terms after each gate, in the order the gates were applied.",
     nullptr},
    {"sparse_key_bytes", TARVEX_GETTER(get_sparse_key_bytes), nullptr,
     "Bytes of resident sparse term keys held by the evolved term sum at the\nend of the run.", nullptr},
    {"terms_below_cutoff", TARVEX_GETTER(get_terms_below_cutoff), nullptr,
     "Live terms whose magnitude is below the coefficient cutoff.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


PyTypeObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&result_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<PropagationResult>)},
      {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
      {Py_tp_getset, g_getset},
      {0, nullptr},
  };
  // Instances are sized as Box<PropagationResult>, the layout that unbox and
  // box_dealloc<PropagationResult> work on.
  return make_type("tarvex._native_core.PropagationResult", sizeof(Box<PropagationResult>), 0, false, slots);
}

}  // namespace

PyTypeObject* propagation_result_type() {
  // The type is built once, on the first call. If create_type throws, the static stays
  // uninitialised and the next call tries again.
  static PyTypeObject* tp = create_type();
  return tp;
}

Ref propagation_result_into_python(PropagationResult r) { return make_box(propagation_result_type(), std::move(r)); }

}  // namespace tarvex::runtime
