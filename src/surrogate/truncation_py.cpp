/*
 * Defines the Python type FrequencyTruncationPolicy, whose instances box three optional limits
 * behind a borrow flag. The constructor parses keyword arguments through the signature in the
 * type's docstring. A read-write property exposes each field, and repr prints all three.
 * resolve_surrogate_truncation turns an instance into truncators and hands any other object to the
 * general resolver.
 */
#include "surrogate/truncation_py.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/policy/truncators_py.h"
#include "ext/args.h"
#include "ext/registry.h"
#include "ext/types.h"

namespace tarvex::surrogate {

using ext::BorrowFlag;
using ext::Box;
using ext::ExclusiveBorrow;
using ext::Ref;
using ext::SharedBorrow;
using ext::arg;
using ext::bind;
using ext::box_dealloc;
using ext::entry;
using ext::flag_of;
using ext::from_u64;
using ext::is_instance;
using ext::make_box;
using ext::make_type;
using ext::none;
using ext::opt;
using ext::signature;
using ext::str;
using ext::to_u32;
using ext::to_u64;
using ext::unbox;

namespace {

/// The three optional limits of the legacy all-in-one surrogate policy.
struct FrequencyPolicy {
  // An empty limit means that limit is off and contributes no truncator.
  std::optional<std::uint64_t> max_frequency;
  std::optional<std::uint32_t> weight_cutoff;
  std::optional<std::uint64_t> min_terms;
};

FrequencyPolicy& policy(PyObject* self) noexcept { return unbox<FrequencyPolicy>(self); }
BorrowFlag& flag(PyObject* self) noexcept { return flag_of<FrequencyPolicy>(self); }

// Conversion runs inside arg with the property name, so a bad value is reported against that name.
std::optional<std::uint64_t> u64_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return opt<std::uint64_t>(o, to_u64); });
}
std::optional<std::uint32_t> u32_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return opt<std::uint32_t>(o, to_u32); });
}

// from_u64 serves the u32 field too by widening it.
template <class T>
Ref opt_object(const std::optional<T>& v) {
  return v ? from_u64(*v) : none();
}
// Writes "None" for an empty limit, matching how Python prints the default.
template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string("None");
}

constexpr char kMaxFrequency[] = "max_frequency";
constexpr char kWeightCutoff[] = "weight_cutoff";
constexpr char kMinTerms[] = "min_terms";

// In the CPython convention, the line before "--" is the text signature. bind parses it for
// argument names and defaults, and the same string serves as tp_doc.
constexpr char kDoc[] = "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, min_terms=None)\n--\n\n";

// Each argument is converted with the same function its property setter uses, so construction and
// assignment accept the same values.
PyObject* policy_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [max_frequency, weight_cutoff, min_terms] = bind<signature(kDoc)>(args, kwargs);
    FrequencyPolicy p;
    p.max_frequency = max_frequency.as_opt(to_u64);
    p.weight_cutoff = weight_cutoff.as_opt(to_u32);
    p.min_terms = min_terms.as_opt(to_u64);
    return make_box(tp, p);
  });
}

/// A read-write property of one field: the value is converted before the object is taken.
template <auto Field, auto Convert, const char* Name>
PyGetSetDef property(const char* doc) {
  // The shared borrow is held only while the field is read and turned into a Python object.
  return {Name, TARVEX_GETTER([](PyObject* self) {
            SharedBorrow hold(flag(self));
            return opt_object(policy(self).*Field);
          }),
          TARVEX_SETTER([](PyObject* self, PyObject* value) {
            // Converting first means a failing conversion raises before the exclusive borrow and
            // leaves the field unchanged.
            auto v = Convert(Name, value);
            ExclusiveBorrow hold(flag(self));
            policy(self).*Field = v;
          }),
          doc, nullptr};
}

// CPython requires the all-null entry that ends the table.
PyGetSetDef g_getset[] = {
    property<&FrequencyPolicy::max_frequency, u64_arg, kMaxFrequency>(
        "Drop monomials with more than this many trig factors (None = no limit)."),
    property<&FrequencyPolicy::weight_cutoff, u32_arg, kWeightCutoff>(
        "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit)."),
    property<&FrequencyPolicy::min_terms, u64_arg, kMinTerms>(
        "Live-term floor below which truncation is suppressed entirely."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Example: a policy with only max_frequency=3 prints FrequencyTruncationPolicy(max_frequency=3,
// weight_cutoff=None, min_terms=None).
PyObject* policy_repr(PyObject* self) noexcept {
  return entry([&] {
    SharedBorrow hold(flag(self));
    const FrequencyPolicy& p = policy(self);
    return str("FrequencyTruncationPolicy(max_frequency=" + opt_text(p.max_frequency) +
               ", weight_cutoff=" + opt_text(p.weight_cutoff) + ", min_terms=" + opt_text(p.min_terms) + ")");
  });
}

PyTypeObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&policy_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<FrequencyPolicy>)},
      {Py_tp_getset, g_getset},
      {Py_tp_repr, reinterpret_cast<void*>(&policy_repr)},
      {0, nullptr},
  };
  // The size passed is that of the box, which holds the policy and its borrow flag.
  return make_type("tarvex._native_core.FrequencyTruncationPolicy", sizeof(Box<FrequencyPolicy>), 0, false, slots);
}

}  // namespace

PyTypeObject* frequency_truncation_policy_type() {
  // A function-local static, so the type is created on the first call and C++ makes that creation
  // happen once even across threads.
  static PyTypeObject* tp = create_type();
  return tp;
}

std::vector<policy::Truncator> resolve_surrogate_truncation(PyObject* obj) {
  // A null obj skips the instance check and goes to the general resolver.
  if (obj != nullptr && is_instance(obj, frequency_truncation_policy_type())) {
    SharedBorrow hold(flag(obj));
    const FrequencyPolicy& p = policy(obj);
    std::vector<policy::Truncator> list;
    if (p.max_frequency) list.emplace_back(policy::FrequencyTruncator{p.max_frequency});
    if (p.weight_cutoff) list.emplace_back(policy::WeightTruncator{p.weight_cutoff});
    // Example: weight_cutoff=2 and min_terms=100 give [WeightTruncator{2}, TermBudget{100}]. A
    // policy with nothing set gives an empty list, not the general resolver's result.
    if (p.min_terms) list.emplace_back(policy::TermBudget{p.min_terms});
    return list;
  }
  return policy::resolve_truncation(obj);
}

}  // namespace tarvex::surrogate
