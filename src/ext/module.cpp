/// The module's init function and its registration list.

#include <chrono>
#include <thread>

#include "core/io/logger_py.h"
#include "ext/registry.h"
#include "ext/stop_switch_py.h"
#include "ext/types.h"

namespace tarvex::ext {
namespace {

PyObject* g_module = nullptr;  // filled once, never released
bool g_building = false;

PyObject* native_available(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return entry([&] {
    no_args("native_available", nargsf, kwnames);
    return from_bool(true);
  });
}

PyMethodDef g_native_available_def = {"native_available", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&native_available)),
                                      METH_FASTCALL | METH_KEYWORDS, "native_available()\n--\n\n"};

struct Entry {
  const char* name;
  PyTypeObject* (*type)();       // a class entry
  PyMethodDef* (*function)();    // a function entry (besides native_available)
};

PyMethodDef* native_available_def() { return &g_native_available_def; }

/// Every Python-visible name, in the order of `__all__`.
const Entry kEntries[] = {
    {"native_available", nullptr, &native_available_def},
    {"MajoranaMonomial", &majorana::majorana_monomial_type, nullptr},
    {"PauliString", &pauli::pauli_string_type, nullptr},
    {"MajoranaTermSum", &majorana::majorana_term_sum_type, nullptr},
    {"MajoranaTermStreamer", &majorana::majorana_term_streamer_type, nullptr},
    {"PauliTermSum", &pauli::pauli_term_sum_type, nullptr},
    {"PauliTermStreamer", &pauli::pauli_term_streamer_type, nullptr},
    {"TruncationPolicy", &policy::truncation_policy_type, nullptr},
    {"UniformNoiseModel", &policy::uniform_noise_model_type, nullptr},
    {"GateNoiseModel", &policy::gate_noise_model_type, nullptr},
    {"NativeNoiseModel", &policy::native_noise_model_type, nullptr},
    {"MajoranaPropagator", &majorana::majorana_propagator_type, nullptr},
    {"PauliPropagator", &pauli::pauli_propagator_type, nullptr},
    {"PropagationResult", &runtime::propagation_result_type, nullptr},
    {"Logger", &io::logger_type, nullptr},
    {"FrequencyTruncationPolicy", &surrogate::frequency_truncation_policy_type, nullptr},
    {"FrequencyTruncator", &policy::frequency_truncator_type, nullptr},
    {"CoefficientTruncator", &policy::coefficient_truncator_type, nullptr},
    {"WeightTruncator", &policy::weight_truncator_type, nullptr},
    {"TermBudget", &policy::term_budget_type, nullptr},
    {"NativeTruncator", &policy::native_truncator_type, nullptr},
    {"Simplify", &policy::simplify_type, nullptr},
    {"PauliSurrogateModel", &surrogate::pauli_surrogate_model_type, nullptr},
    {"MajoranaSurrogateModel", &surrogate::majorana_surrogate_model_type, nullptr},
    {"PauliSurrogatePropagator", &surrogate::pauli_surrogate_propagator_type, nullptr},
    {"MajoranaSurrogatePropagator", &surrogate::majorana_surrogate_propagator_type, nullptr},
    {"hybrid_expectation", nullptr, &hybrid::hybrid_expectation_def},
};

void add_to_all(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (!all) {
    Ref fresh = Ref::checked(PyList_New(0));
    check_status(PyDict_SetItemString(dict, "__all__", fresh.get()));
    all = fresh.get();
  }
  Ref n = Ref::checked(PyUnicode_FromString(name));
  check_status(PyList_Append(all, n.get()));
}

void register_all(PyObject* module) {
  for (const Entry& e : kEntries) {
    // Weak getters of classes not linked into this build are null: leave those names out.
    if (e.type == nullptr && e.function == nullptr) continue;
    Ref obj;
    if (e.type) {
      obj = Ref::borrow(reinterpret_cast<PyObject*>(check(e.type())));
    } else {
      obj = Ref::checked(PyCMethod_New(e.function(), module, nullptr, nullptr));
    }
    add_to_all(module, e.name);
    check_status(PyObject_SetAttrString(module, e.name, obj.get()));
  }
  // Private names, left out of `__all__`.
  for (PyMethodDef* d = stop_switch_defs(); d->ml_name != nullptr; ++d) {
    Ref obj = Ref::checked(PyCMethod_New(d, module, nullptr, nullptr));
    check_status(PyObject_SetAttrString(module, d->ml_name, obj.get()));
  }
}

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_native_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init() {
  // The module belongs to the main interpreter. Any other is refused before anything is built,
  // so a refused import (even one the interpreter itself would refuse after init) leaves the
  // module for the main interpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "tarvex._native_core does not support sub-interpreters: it can only be imported "
                    "by the main interpreter");
    return nullptr;
  }
  while (g_building) {
    // Another thread of this interpreter is building the module; wait without the lock.
    ReleaseGil unlocked;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (g_module) return Ref::borrow(g_module).release();
  g_building = true;
  PyObject* m = PyModule_Create(&g_module_def);
  if (m) {
    try {
      register_all(m);
      exit_gate::install_hook();
      install_borrow_fork_handler();
      io::install_stream_flush();
    } catch (...) {
      set_error_from_current_exception();
      Py_CLEAR(m);
    }
  }
  g_building = false;
  if (!m) return nullptr;
  g_module = m;  // the slot keeps this reference for the life of the process
  return Ref::borrow(g_module).release();
}

}  // namespace
}  // namespace tarvex::ext

PyMODINIT_FUNC PyInit__native_core(void) { return tarvex::ext::init(); }
