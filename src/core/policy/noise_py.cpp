/*
 * Defines the Python classes UniformNoiseModel and GateNoiseModel. Each instance boxes a plain C++
 * value: UniformNoise with its damping rate, or the empty GateNoise. Each type is built once, on
 * first request. Argument binding reads each method's parameters from the signature line at the
 * top of its docstring, so editing that first line changes what the method accepts.
 */
#include "core/policy/noise_py.h"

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
using ext::from_f64;
using ext::from_u64;
using ext::make_box;
using ext::make_type;
using ext::none;
using ext::signature;
using ext::to_f64;
using ext::to_u32;
using ext::unbox;

namespace {

// Wraps the float conversion in arg under the name damping, for the property setter.
double damping_arg(PyObject* o) { return arg("damping", [&] { return to_f64(o); }); }

constexpr char kUniformDoc[] =
    "UniformNoiseModel(damping)\n--\n\n"
    "Exponential damping noise: each term of weight w is scaled by "
    "\\(\\exp(-\\gamma w)\\), where \\(w\\) is the term's Pauli weight.\n\n"
    "Arguments:\n"
    "    damping: Damping rate \\(\\gamma\\).";

PyObject* uniform_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    // Binds exactly the one parameter named in kUniformDoc's signature line; no range check is
    // applied, so a negative damping is stored as given.
    const auto [damping] = bind<signature(kUniformDoc)>(args, kwargs);
    return make_box(tp, UniformNoise{damping.as(to_f64)});
  });
}

PyGetSetDef uniform_getset[] = {
    {"damping", TARVEX_GETTER([](PyObject* self) { return from_f64(unbox<UniformNoise>(self).damping); }),
     TARVEX_SETTER([](PyObject* self, PyObject* value) { unbox<UniformNoise>(self).damping = damping_arg(value); }),
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kUniformDampingFactorDoc[] =
    "damping_factor($self, term_weight, active_modes)\n--\n\n"
    "Return \\(\\exp(-\\gamma w)\\): the multiplicative factor applied to a term's coefficient.\n\n"
    "Arguments:\n"
    "    term_weight: Pauli weight of the term.\n"
    "    active_modes: Unused for uniform noise; present for API compatibility.";

Ref uniform_damping_factor_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto [term_weight, active_modes] = bind<signature(kUniformDampingFactorDoc)>(args, nargsf, kwnames);
  // A damping of 0.5 and a weight of 2 give exp(-1), about 0.368; weight 0 gives 1.
  const std::uint32_t weight = term_weight.as(to_u32);
  // active_modes is converted only so a value that is not an unsigned 32-bit int is still
  // rejected; its value is discarded.
  active_modes.as(to_u32);
  return from_f64(uniform_damping_factor(unbox<UniformNoise>(self).damping, weight));
}

constexpr char kApplyNoiseDoc[] =
    "apply_noise($self, term_sum)\n--\n\n"
    "Apply uniform damping to all terms in *term_sum* in-place.\n\n"
    "Arguments:\n"
    "    term_sum: A MajoranaTermSum or PauliTermSum to damp in-place.";

Ref apply_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto [term_sum] = bind<signature(kApplyNoiseDoc)>(args, nargsf, kwnames);
  // A plain copy, so a subclass's own methods play no part in the damping.
  Ref model = make_box(uniform_noise_model_type(), unbox<UniformNoise>(self));
  Ref method = Ref::checked(PyUnicode_FromString("apply_damping"));
  Ref zero = from_u64(0);
  // Calls term_sum.apply_damping(model, 0) through Python and drops its result, so any object with
  // that method is accepted.
  ext::call_python([&] { return PyObject_CallMethodObjArgs(term_sum, method.get(), model.get(), zero.get(), nullptr); },
                   ext::drop_result);
  return none();
}

// Both methods take fast calls with keywords, so arguments may also be passed by name.
PyMethodDef uniform_methods[] = {
    {"damping_factor", as_cfunction(TARVEX_FASTCALL(uniform_damping_factor_method)), METH_FASTCALL | METH_KEYWORDS,
     kUniformDampingFactorDoc},
    {"apply_noise", as_cfunction(TARVEX_FASTCALL(apply_noise)), METH_FASTCALL | METH_KEYWORDS, kApplyNoiseDoc},
    {nullptr, nullptr, 0, nullptr},
};

/// `GateNoiseModel` has no state; subclasses bring their own.
struct GateNoise {};

PyObject* gate_new(PyTypeObject* tp, PyObject*, PyObject*) noexcept {
  // Accepts and ignores any arguments, matching the *_args, **_kwargs signature in the class
  // docstring.
  return entry([&] { return make_box(tp, GateNoise{}); });
}

constexpr char kGateDampingFactorDoc[] = "damping_factor($self, _term_weight, _active_modes)\n--\n\n";

Ref gate_damping_factor(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto [term_weight, active_modes] = bind<signature(kGateDampingFactorDoc)>(args, nargsf, kwnames);
  // Both arguments are still converted, so a bad type raises before NotImplementedError does.
  term_weight.as(to_u32);
  active_modes.as(to_u32);
  throw NotImplementedError("GateNoiseModel.damping_factor must be overridden by a subclass");
}

// A subclass is expected to define damping_factor itself; this entry only raises.
PyMethodDef gate_methods[] = {
    {"damping_factor", as_cfunction(TARVEX_FASTCALL(gate_damping_factor)), METH_FASTCALL | METH_KEYWORDS,
     kGateDampingFactorDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* uniform_noise_model_type() {
  // The static local builds the type once, on the first call, and later calls return the same
  // object.
  static PyTypeObject* tp = [] {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&uniform_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<UniformNoise>)},
        {Py_tp_methods, uniform_methods},
        {Py_tp_getset, uniform_getset},
        {Py_tp_doc, const_cast<char*>(kUniformDoc)},
        {0, nullptr},
    };
    return make_type("tarvex._native_core.UniformNoiseModel", sizeof(Box<UniformNoise>), 0, true, slots);
  }();
  return tp;
}

PyTypeObject* gate_noise_model_type() {
  static PyTypeObject* tp = [] {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&gate_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<GateNoise>)},
        {Py_tp_methods, gate_methods},
        {Py_tp_doc, const_cast<char*>("GateNoiseModel(*_args, **_kwargs)\n--\n\n"
                                      "Base class for a custom Python noise model. Subclass it and define\n"
                                      "`damping_factor` or `damping_factor_term` directly on the subclass.")},
        {0, nullptr},
    };
    return make_type("tarvex._native_core.GateNoiseModel", sizeof(Box<GateNoise>), 0, true, slots);
  }();
  return tp;
}

// Returns the damping settings boxed in a UniformNoiseModel instance.
const UniformNoise& uniform_noise_of(PyObject* obj) noexcept { return unbox<UniformNoise>(obj); }

}  // namespace tarvex::policy
