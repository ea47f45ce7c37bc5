/*
 * Defines the Python classes for the five value truncators and `TruncationPolicy`, each a boxed
 * C++ struct with a constructor, attribute getters and setters, and a repr on the five truncator
 * classes. Every constructor reads its accepted arguments from the first line of its docstring, so
 * the text and the parser stay in step. Each type object is built on the first call to its
 * accessor and kept in a function static, and those same pointers are what the `is_instance`
 * checks compare against. `resolve_truncation` uses these checks to turn a propagator's
 * `truncation=` argument into a list of `Truncator` values, copying each box's current value.
 */
#include "core/policy/truncators_py.h"

#include <algorithm>
#include <string>

#include "core/format.h"
#include "core/policy/native_truncator_py.h"
#include "ext/registry.h"
#include "ext/types.h"

namespace tarvex::policy {

using ext::Box;
using ext::Ref;
using ext::arg;
using ext::as_cfunction;
using ext::bind;
using ext::box_dealloc;
using ext::entry;
using ext::from_bool;
using ext::from_f64;
using ext::from_u64;
using ext::is_instance;
using ext::make_box;
using ext::make_type;
using ext::none;
using ext::opt;
using ext::signature;
using ext::str;
using ext::to_bool;
using ext::to_f64;
using ext::to_u32;
using ext::to_u64;
using ext::unbox;

namespace {


// Text for a repr: 5 gives "5" and an empty value gives "None".
std::string opt_int_text(const auto& v) { return v ? std::to_string(*v) : std::string("None"); }

// A Python int, or None when the value is empty.
Ref opt_u64_object(const std::optional<std::uint64_t>& v) { return v ? from_u64(*v) : none(); }

// Shared by the setters: `opt` with the given converter produces the value, and `arg` receives the
// attribute name.
std::optional<std::uint32_t> opt_u32_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return opt<std::uint32_t>(o, to_u32); });
}
std::optional<std::uint64_t> opt_u64_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return opt<std::uint64_t>(o, to_u64); });
}
std::optional<double> opt_f64_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return opt<double>(o, to_f64); });
}

// ---- WeightTruncator ----

constexpr char kWeightDoc[] =
    "WeightTruncator(weight=None)\n--\n\n"
    "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\n"
    "Applies to both propagators.\n\n"
    "A term with weight `w` is exponentially unlikely in `w` to\n"
    "contribute to the final state, which is why this is a useful\n"
    "truncation criterion for larger circuits!\n";

// `bind` parses against the signature in the first line of `kWeightDoc`; `as_opt(to_u32)` gives an
// empty weight when the argument is absent.
PyObject* weight_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [weight] = bind<signature(kWeightDoc)>(args, kwargs);
    // Boxing into `tp` rather than a fixed type lets subclasses construct through this function
    // with the same box layout.
    return make_box(tp, WeightTruncator{weight.as_opt(to_u32)});
  });
}

PyGetSetDef weight_getset[] = {
    {"weight", TARVEX_GETTER([](PyObject* self) {
       // The value is widened from 32 to 64 bits for `from_u64`.
       const auto& v = unbox<WeightTruncator>(self).weight;
       return v ? from_u64(*v) : none();
     }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) { unbox<WeightTruncator>(self).weight = opt_u32_arg("weight", value); }),
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- CoefficientTruncator ----

constexpr char kCoefficientDoc[] = "CoefficientTruncator(coefficient=None)\n--\n\n";

// `to_f64` is the only conversion, so any float, including a negative one, is stored as given.
PyObject* coefficient_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [coefficient] = bind<signature(kCoefficientDoc)>(args, kwargs);
    return make_box(tp, CoefficientTruncator{coefficient.as_opt(to_f64)});
  });
}

PyGetSetDef coefficient_getset[] = {
    {"coefficient", TARVEX_GETTER([](PyObject* self) {
       const auto& v = unbox<CoefficientTruncator>(self).coefficient;
       return v ? from_f64(*v) : none();
     }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) {
       unbox<CoefficientTruncator>(self).coefficient = opt_f64_arg("coefficient", value);
     }),
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- TermBudget ----

constexpr char kBudgetDoc[] =
    "TermBudget(min_terms=None)\n--\n\nTerm-count floor, below which truncation is suppressed.";

// The floor is converted with `to_u64`, so it holds a count up to 2^64 - 1.
PyObject* budget_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [min_terms] = bind<signature(kBudgetDoc)>(args, kwargs);
    return make_box(tp, TermBudget{min_terms.as_opt(to_u64)});
  });
}

PyGetSetDef budget_getset[] = {
    {"min_terms", TARVEX_GETTER([](PyObject* self) { return opt_u64_object(unbox<TermBudget>(self).min_terms); }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) {
       unbox<TermBudget>(self).min_terms = opt_u64_arg("min_terms", value);
     }),
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- FrequencyTruncator ----

constexpr char kFrequencyDoc[] = "FrequencyTruncator(frequency=None)\n--\n\n";

// Built like the other value classes; the frequency is kept as an optional 64-bit count.
PyObject* frequency_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [frequency] = bind<signature(kFrequencyDoc)>(args, kwargs);
    return make_box(tp, FrequencyTruncator{frequency.as_opt(to_u64)});
  });
}

PyGetSetDef frequency_getset[] = {
    {"frequency", TARVEX_GETTER([](PyObject* self) { return opt_u64_object(unbox<FrequencyTruncator>(self).frequency); }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) {
       unbox<FrequencyTruncator>(self).frequency = opt_u64_arg("frequency", value);
     }),
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Simplify ----

bool enabled_arg(PyObject* o) { return arg("enabled", [&] { return to_bool(o); }); }

constexpr char kSimplifyDoc[] = "Simplify(enabled=True)\n--\n\n";

PyObject* simplify_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [enabled] = bind<signature(kSimplifyDoc)>(args, kwargs);
    // `as_or(..., true)` gives true when `enabled` is not passed, as the docstring states.
    return make_box(tp, Simplify{enabled.as_or(to_bool, true)});
  });
}

PyGetSetDef simplify_getset[] = {
    {"enabled", TARVEX_GETTER([](PyObject* self) { return from_bool(unbox<Simplify>(self).enabled); }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) { unbox<Simplify>(self).enabled = enabled_arg(value); }),
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- TruncationPolicy ----

double coeff_cutoff_arg(PyObject* o) { return arg("coeff_cutoff", [&] { return to_f64(o); }); }

constexpr char kPolicyDoc[] =
    "TruncationPolicy(weight_cutoff=None, coeff_cutoff=0.0, min_terms=None)\n--\n\n"
    "Controls when and how terms are discarded during propagation.\n\n"
    "Arguments:\n"
    "    weight_cutoff: Discard terms with Pauli weight strictly greater than this value.\n"
    "        None disables weight-based truncation.\n"
    "    coeff_cutoff: Discard terms with |coefficient| strictly less than this value.\n"
    "    min_terms: Live-term floor below which truncation is suppressed.";

// The settings are filled field by field and boxed whole; with the default coeff_cutoff of 0.0,
// `decompose` later emits no coefficient truncator.
PyObject* policy_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [weight_cutoff, coeff_cutoff, min_terms] = bind<signature(kPolicyDoc)>(args, kwargs);
    TruncationPolicySettings s;
    s.weight_cutoff = weight_cutoff.as_opt(to_u32);
    s.coeff_cutoff = coeff_cutoff.as_or(to_f64, 0.0);
    s.min_terms = min_terms.as_opt(to_u64);
    return make_box(tp, s);
  });
}

// Setters change the box in place; runs resolved earlier hold copies and do not see the change.
PyGetSetDef policy_getset[] = {
    {"weight_cutoff", TARVEX_GETTER([](PyObject* self) {
       const auto& v = unbox<TruncationPolicySettings>(self).weight_cutoff;
       return v ? from_u64(*v) : none();
     }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) {
       unbox<TruncationPolicySettings>(self).weight_cutoff = opt_u32_arg("weight_cutoff", value);
     }),
     nullptr, nullptr},
    {"coeff_cutoff",
     TARVEX_GETTER([](PyObject* self) { return from_f64(unbox<TruncationPolicySettings>(self).coeff_cutoff); }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) {
       // Unlike the other two fields, coeff_cutoff is a plain double with no empty state, so only
       // `to_f64` is applied.
       unbox<TruncationPolicySettings>(self).coeff_cutoff = coeff_cutoff_arg(value);
     }),
     nullptr, nullptr},
    {"min_terms",
     TARVEX_GETTER([](PyObject* self) { return opt_u64_object(unbox<TruncationPolicySettings>(self).min_terms); }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) {
       unbox<TruncationPolicySettings>(self).min_terms = opt_u64_arg("min_terms", value);
     }),
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kShouldTruncateDoc[] =
    "should_truncate($self, weight, abs_coeff)\n--\n\n"
    "Return True if a term with *weight* and |coefficient| *abs_coeff* should be discarded.";

// With weight_cutoff 3 and coeff_cutoff 0.01: weight 4 gives True, weight 3 with 0.005 gives True,
// and weight 3 with 0.01 gives False; min_terms is not consulted.
Ref should_truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto [weight, abs_coeff] = bind<signature(kShouldTruncateDoc)>(args, nargsf, kwnames);
  const std::uint32_t w = weight.as(to_u32);
  const double c = abs_coeff.as(to_f64);
  return from_bool(unbox<TruncationPolicySettings>(self).should_truncate(w, c));
}

// The fast-call flags match the `bind` overload taking an argument vector and keyword names.
PyMethodDef policy_methods[] = {
    {"should_truncate", as_cfunction(TARVEX_FASTCALL(should_truncate)), METH_FASTCALL | METH_KEYWORDS,
     kShouldTruncateDoc},
    {nullptr, nullptr, 0, nullptr},
};

/// Creates a subclassable boxed class with a constructor, attributes, and optionally a repr.
template <class T>
PyTypeObject* make_value_class(const char* name, const char* doc, newfunc tp_new, PyGetSetDef* getset,
                               reprfunc repr, PyMethodDef* methods) {
  // These four slots are always present; repr and methods are appended only when given, and the
  // list is then terminated.
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<T>)},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(doc)},
  };
  if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  // The zero slot ends the slot array that `make_type` reads.
  slots.push_back({0, nullptr});
  // Instances are sized for `Box<T>`, the layout that `unbox<T>` and `box_dealloc<T>` expect.
  return make_type(name, sizeof(Box<T>), 0, true, slots.data());
}

}  // namespace

// The static is initialized once under C++ rules, so every call returns the same type pointer.
PyTypeObject* weight_truncator_type() {
  static PyTypeObject* tp = make_value_class<WeightTruncator>(
      "tarvex._native_core.WeightTruncator", kWeightDoc, weight_new, weight_getset,
      [](PyObject* self) noexcept -> PyObject* {
        return entry([&] { return str("WeightTruncator(weight=" + opt_int_text(unbox<WeightTruncator>(self).weight) + ")"); });
      },
      nullptr);
  return tp;
}

PyTypeObject* coefficient_truncator_type() {
  static PyTypeObject* tp = make_value_class<CoefficientTruncator>(
      "tarvex._native_core.CoefficientTruncator", kCoefficientDoc, coefficient_new,
      coefficient_getset,
      [](PyObject* self) noexcept -> PyObject* {
        return entry([&] {
          const auto& v = unbox<CoefficientTruncator>(self).coefficient;
          // The coefficient is printed with `format_float` rather than as an integer.
          return str("CoefficientTruncator(coefficient=" + (v ? format_float(*v) : std::string("None")) + ")");
        });
      },
      nullptr);
  return tp;
}

PyTypeObject* term_budget_type() {
  static PyTypeObject* tp = make_value_class<TermBudget>(
      "tarvex._native_core.TermBudget", kBudgetDoc, budget_new,
      budget_getset,
      [](PyObject* self) noexcept -> PyObject* {
        return entry(
            [&] { return str("TermBudget(min_terms=" + opt_int_text(unbox<TermBudget>(self).min_terms) + ")"); });
      },
      nullptr);
  return tp;
}

PyTypeObject* frequency_truncator_type() {
  static PyTypeObject* tp = make_value_class<FrequencyTruncator>(
      "tarvex._native_core.FrequencyTruncator", kFrequencyDoc, frequency_new,
      frequency_getset,
      [](PyObject* self) noexcept -> PyObject* {
        return entry([&] {
          return str("FrequencyTruncator(frequency=" + opt_int_text(unbox<FrequencyTruncator>(self).frequency) + ")");
        });
      },
      nullptr);
  return tp;
}

PyTypeObject* simplify_type() {
  static PyTypeObject* tp = make_value_class<Simplify>(
      "tarvex._native_core.Simplify", kSimplifyDoc, simplify_new, simplify_getset,
      [](PyObject* self) noexcept -> PyObject* {
        return entry([&] {
          return str(std::string("Simplify(enabled=") + format_bool(unbox<Simplify>(self).enabled) + ")");
        });
      },
      nullptr);
  return tp;
}

// The policy class gets no repr slot, only the `should_truncate` method.
PyTypeObject* truncation_policy_type() {
  static PyTypeObject* tp = make_value_class<TruncationPolicySettings>(
      "tarvex._native_core.TruncationPolicy", kPolicyDoc, policy_new, policy_getset, nullptr, policy_methods);
  return tp;
}

// No type check is done here, so the caller must pass a `TruncationPolicy` instance or a subclass
// instance.
const TruncationPolicySettings& truncation_policy_settings(PyObject* policy) noexcept {
  return unbox<TruncationPolicySettings>(policy);
}

// `is_instance` matches subclasses too; each branch copies the current value, and only the plug-in
// copy shares state with the object.
std::optional<Truncator> truncator_from_python(PyObject* obj) {
  if (is_instance(obj, frequency_truncator_type())) return Truncator(unbox<FrequencyTruncator>(obj));
  if (is_instance(obj, coefficient_truncator_type())) return Truncator(unbox<CoefficientTruncator>(obj));
  if (is_instance(obj, weight_truncator_type())) return Truncator(unbox<WeightTruncator>(obj));
  if (is_instance(obj, term_budget_type())) return Truncator(unbox<TermBudget>(obj));
  if (is_instance(obj, simplify_type())) return Truncator(unbox<Simplify>(obj));
  if (is_instance(obj, native_truncator_type())) return Truncator(native_truncator_of(obj));
  return std::nullopt;
}

// The result is always the base class, so a value taken from a subclass instance comes back as a
// base-class instance.
Ref truncator_to_object(const Truncator& t) {
  return std::visit(
      [](const auto& v) -> Ref {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FrequencyTruncator>) return make_box(frequency_truncator_type(), v);
        else if constexpr (std::is_same_v<T, CoefficientTruncator>) return make_box(coefficient_truncator_type(), v);
        else if constexpr (std::is_same_v<T, WeightTruncator>) return make_box(weight_truncator_type(), v);
        else if constexpr (std::is_same_v<T, TermBudget>) return make_box(term_budget_type(), v);
        else if constexpr (std::is_same_v<T, Simplify>) return make_box(simplify_type(), v);
        else return make_box(native_truncator_type(), v);
      },
      t);
}

// `PyList_SET_ITEM` takes over the reference that `release` hands it, so each new object is owned
// by the list alone.
Ref truncators_to_list(const std::vector<Truncator>& list) {
  Ref out = Ref::checked(PyList_New(static_cast<Py_ssize_t>(list.size())));
  for (std::size_t i = 0; i < list.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), truncator_to_object(list[i]).release());
  return out;
}


// Shapes are tried in a fixed order: absent or None, a policy, a sequence of truncators, then a
// single truncator.
std::vector<Truncator> resolve_truncation(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return {};
  if (is_instance(obj, truncation_policy_type())) return truncation_policy_settings(obj).decompose();
  // Strings are sequences too; they are excluded so their characters are never iterated as items.
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
    std::vector<Truncator> list;
    const Py_ssize_t n = PySequence_Size(obj);
    // A failed length lookup is cleared and iteration is still attempted, since the length only
    // sizes the reservation.
    if (n < 0) PyErr_Clear();
    else list.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 1024));  // a length is only a hint
    bool ok = false;
    if (Ref it = Ref::steal(PyObject_GetIter(obj))) {
      ok = true;
      // `PyIter_Next` returns null both at the end and on error; the error case is checked after
      // the loop.
      while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        std::optional<Truncator> t = truncator_from_python(item.get());
        // The first item that is not a truncator abandons the whole sequence.
        if (!t) {
          ok = false;
          break;
        }
        list.push_back(std::move(*t));
      }
      if (PyErr_Occurred()) ok = false;
    }
    // An empty sequence arrives here with ok true and yields an empty list, meaning no truncation.
    if (ok) return list;
    // Not a list of truncators: its items' errors are not reported, the object is tried whole.
    PyErr_Clear();
  }
  // An object rejected as a sequence can still match as a single truncator, for example a
  // truncator subclass that is also a sequence.
  if (std::optional<Truncator> t = truncator_from_python(obj)) return {std::move(*t)};
  // Reached for every other shape, including a list with any non-truncator item.
  throw TypeError(
      "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
      "Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None");
}

}  // namespace tarvex::policy
