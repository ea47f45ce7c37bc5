/// The Python class `MajoranaMonomial`: an immutable value; every method reads it without a borrow.

#include "majorana/monomial_py.h"

#include "ext/args.h"
#include "ext/helpers.h"
#include "ext/operator_class.h"
#include "ext/types.h"

namespace tarvex::majorana {

using ext::Box;
using ext::OperatorClass;
using ext::Ref;
using ext::as_cfunction;
using ext::bind;
using ext::bitset_to_pyint;
using ext::box_dealloc;
using ext::cast_arg;
using ext::entry;
using ext::from_bool;
using ext::from_u64;
using ext::make_box;
using ext::make_type;
using ext::pyint_to_bitset;
using ext::signature;
using ext::to_bool;
using ext::to_u64;
using ext::unbox;


namespace {

using Ops = OperatorClass<MajoranaMonomial, majorana_monomial_type>;

// A reference into the Python object's box, not a copy; every getter and method below reads the
// stored monomial through it, and the reference is valid only while self lives.
const MajoranaMonomial& self_of(PyObject* self) noexcept { return unbox<MajoranaMonomial>(self); }

// The text before the `--` marker is also parsed by signature(kDoc) in monomial_new, so renaming
// or reordering a parameter here changes the names and positions the constructor accepts.
constexpr char kDoc[] =
    "MajoranaMonomial(modes, n_modes, is_number_preserving=True)\n--\n\n"
    "A Majorana monomial, a product of Majorana operators encoded as a mode bitmask.\n\n"
    "Bit 2k is set if \\(\\gamma_{2k}\\) (even mode) is active on site k.\n"
    "Bit 2k+1 is set if \\(\\gamma_{2k+1}\\) (odd mode) is active on site k.\n\n"
    "Arguments:\n"
    "    modes: Integer bitmask encoding occupied Majorana modes.\n"
    "    n_modes: Total number of Majorana modes (must be even, equal to 2 * n_qubits).\n"
    "    is_number_preserving: Whether the monomial preserves particle number (default True).";

// Turns the Python integer into the mask and computes weight and prefix parity for the given
// register. The value is then boxed into tp and never changed afterwards.
PyObject* monomial_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [modes, n_modes, is_number_preserving] = bind<signature(kDoc)>(args, kwargs);
    const std::uint64_t n = n_modes.as(to_u64);
    // An omitted is_number_preserving is read as true.
    const bool number_preserving = is_number_preserving.as_or(to_bool, true);
    MajoranaMonomial m;
    m.modes = pyint_to_bitset(modes);
    // Weight and p are taken on n, not on the mask's highest bit. With mask 0b10000 and n_modes 4
    // there are two sites and mode 4 lies on neither, so the weight is 0 while length() still
    // reports 1.
    auto [weight, p] = MajoranaMonomial::weight_and_p_for(m.modes, n);
    m.n_modes = n;
    m.p = std::move(p);
    m.weight = weight;
    // The caller's flag is kept as given; products and decoded rows compute their own.
    m.is_number_preserving = number_preserving;
    return make_box(tp, std::move(m));
  });
}

Ref get_modes(PyObject* self) { return bitset_to_pyint(self_of(self).modes); }
Ref get_n_modes(PyObject* self) { return from_u64(self_of(self).n_modes); }
Ref get_is_number_preserving(PyObject* self) { return from_bool(self_of(self).is_number_preserving); }
// Counts every mask bit, including those at or above n_modes, so it can exceed what the weight
// reflects.
Ref get_length(PyObject* self) { return from_u64(self_of(self).length()); }
// The value cached at construction; nothing is rescanned here.
Ref get_weight(PyObject* self) { return from_u64(self_of(self).weight); }

/// The one `other` argument of the binary method whose docstring is `Doc`.
template <const char* Doc>
const MajoranaMonomial& other_arg(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Binding against the method's own docstring names the argument `other`. Converting through
  // majorana_monomial_ref raises TypeError naming it for any non-monomial, and otherwise refers
  // into the other object without copying it.
  const auto [other] = bind<signature(Doc)>(args, nargsf, kwnames);
  return other.as(majorana_monomial_ref);
}

constexpr char kOverlapDoc[] =
    "overlap($self, other)\n--\n\n"
    "Number of Majorana modes shared with *other* (popcount of modes & other.modes).";
constexpr char kCommutesWithDoc[] =
    "commutes_with($self, other)\n--\n\n"
    "Return True if this monomial commutes with *other*.\n\n"
    "Two monomials S and T commute when |S|*|T| + |S & T| is even.";
constexpr char kResultingWeightDoc[] =
    "resulting_weight($self, other)\n--\n\n"
    "Pauli weight of the product monomial self @ other, without computing the full product.\n\n"
    "The weight is taken on this monomial's register.";
constexpr char kTraceWithDiagStateDoc[] =
    "trace_with_diag_state($self, diag_state)\n--\n\n"
    "Compute \\(\\langle \\psi |M| \\psi \\rangle\\) for this Majorana monomial M.\n\n"
    "*diag_state* is the Fock basis state as an integer: bit k is the occupation of site k.\n"
    "The value is 0.0 when some site holds exactly one of its two modes, else +1.0 or -1.0.";

Ref overlap(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Counts shared bits over the whole masks, so modes at or above either register's n_modes still
  // count.
  return from_u64(self_of(self).overlap(other_arg<kOverlapDoc>(args, nargsf, kwnames)));
}

Ref commutes_with(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return from_bool(self_of(self).commutes_with(other_arg<kCommutesWithDoc>(args, nargsf, kwnames)));
}

// The weight is taken on self's register, so swapping the operands may give a different number
// when the two registers differ in site count.
Ref resulting_weight(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return from_u64(self_of(self).resulting_weight(other_arg<kResultingWeightDoc>(args, nargsf, kwnames)));
}

// Every setter is null, so all five attributes are read-only, in keeping with an immutable value
// whose hash depends on its mask.
PyGetSetDef g_getset[] = {
    {"modes", TARVEX_GETTER(get_modes), nullptr, "The active mode indices as a Python integer bitmask.", nullptr},
    {"n_modes", TARVEX_GETTER(get_n_modes), nullptr, "The number of Majorana modes in the system", nullptr},
    {"is_number_preserving", TARVEX_GETTER(get_is_number_preserving), nullptr,
     "Whether or not the monomial preserves particle number (i.e. fully paired).", nullptr},
    {"length", TARVEX_GETTER(get_length), nullptr,
     "Number of active Majorana modes in the monomial (popcount of the mode bitmask).", nullptr},
    {"weight", TARVEX_GETTER(get_weight), nullptr, "Pauli weight of this monomial under the Jordan-Wigner mapping.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first three methods are defined above. trace_with_diag_state and to_bytes come from the
// shared OperatorClass; the former binds its argument through the docstring given as its template
// parameter.
PyMethodDef g_methods[] = {
    {"overlap", as_cfunction(TARVEX_FASTCALL(overlap)), METH_FASTCALL | METH_KEYWORDS, kOverlapDoc},
    {"commutes_with", as_cfunction(TARVEX_FASTCALL(commutes_with)), METH_FASTCALL | METH_KEYWORDS, kCommutesWithDoc},
    {"resulting_weight", as_cfunction(TARVEX_FASTCALL(resulting_weight)), METH_FASTCALL | METH_KEYWORDS,
     kResultingWeightDoc},
    {"trace_with_diag_state", as_cfunction(TARVEX_FASTCALL(Ops::trace_with_diag_state<kTraceWithDiagStateDoc>)),
     METH_FASTCALL | METH_KEYWORDS, kTraceWithDiagStateDoc},
    {"to_bytes", TARVEX_NOARGS(Ops::to_bytes), METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "Serialize the mode bitmask as a little-endian byte string.\n\n"
     "The result has exactly ceil(n_modes / 8) bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// Hash and comparison come from Ops, while the C++ operator== and hash() of MajoranaMonomial read
// only the mask. Py_nb_matrix_multiply gives the Python @ operator.
PyTypeObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&monomial_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<MajoranaMonomial>)},
      {Py_tp_hash, reinterpret_cast<void*>(&Ops::hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&Ops::richcompare)},
      {Py_nb_matrix_multiply, reinterpret_cast<void*>(&Ops::matmul)},
      {Py_tp_methods, g_methods},
      {Py_tp_getset, g_getset},
      {0, nullptr},
  };
  return make_type("tarvex._native_core.MajoranaMonomial", sizeof(Box<MajoranaMonomial>), 0, false, slots);
}

}  // namespace

// A function-local static: the type is created on the first call. Every later call, including
// those inside majorana_monomial_ref and majorana_monomial_into_python, gets that same object.
PyTypeObject* majorana_monomial_type() {
  static PyTypeObject* tp = create_type();
  return tp;
}

const MajoranaMonomial& majorana_monomial_ref(PyObject* obj) {
  return cast_arg<MajoranaMonomial>(obj, majorana_monomial_type(), "MajoranaMonomial");
}

// Returning the reference by value copies the monomial, so the result outlives obj.
MajoranaMonomial majorana_monomial_from_python(PyObject* obj) { return majorana_monomial_ref(obj); }

// Takes m by value and moves it into the new box.
Ref majorana_monomial_into_python(MajoranaMonomial m) { return make_box(majorana_monomial_type(), std::move(m)); }

}  // namespace tarvex::majorana
