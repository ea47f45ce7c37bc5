/// The embedded interpreter shared by the *_py_test.cpp files.
#include "embedded_python.h"

#include <gtest/gtest.h>

#include "ext/registry.h"

namespace tarvex::testing {

void ensure_python() {
  static const bool started = [] {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The interpreter the build found (its venv): the standard library comes from its prefix.
    PyConfig_SetBytesString(&config, &config.program_name, TARVEX_TEST_PYTHON);
    config.install_signal_handlers = 0;
    const PyStatus st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st)) Py_ExitStatusException(st);
    return true;
  }();
  (void)started;
}

py::Ref class_namespace() {
  ensure_python();
  py::Ref ns = py::Ref::checked(PyDict_New());
  py::check_status(PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()));
  struct Entry {
    const char* name;
    PyTypeObject* (*type)();
  };
  const Entry entries[] = {
      {"TruncationPolicy", &py::truncation_policy_type},
      {"UniformNoiseModel", &py::uniform_noise_model_type},
      {"GateNoiseModel", &py::gate_noise_model_type},
      {"NativeNoiseModel", &py::native_noise_model_type},
      {"FrequencyTruncator", &py::frequency_truncator_type},
      {"CoefficientTruncator", &py::coefficient_truncator_type},
      {"WeightTruncator", &py::weight_truncator_type},
      {"TermBudget", &py::term_budget_type},
      {"NativeTruncator", &py::native_truncator_type},
      {"Simplify", &py::simplify_type},
      {"PauliTermSum", &py::pauli_term_sum_type},
      {"PauliString", &py::pauli_string_type},
  };
  for (const Entry& e : entries)
    if (e.type)  // classes not linked into this build are left out
      py::check_status(PyDict_SetItemString(ns.get(), e.name, reinterpret_cast<PyObject*>(e.type())));
  return ns;
}

void exec(const py::Ref& ns, const std::string& code) {
  py::Ref r = py::Ref::steal(PyRun_String(code.c_str(), Py_file_input, ns.get(), ns.get()));
  if (!r) {
    const std::string err = take_error();
    ADD_FAILURE() << "python error: " << err << "\nin:\n" << code;
    throw py::ErrorAlreadySet{};
  }
}

py::Ref eval(const py::Ref& ns, const std::string& expr) {
  py::Ref r = py::Ref::steal(PyRun_String(expr.c_str(), Py_eval_input, ns.get(), ns.get()));
  if (!r) {
    const std::string err = take_error();
    ADD_FAILURE() << "python error: " << err << "\nin: " << expr;
    throw py::ErrorAlreadySet{};
  }
  return r;
}

std::string take_error() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return "";
  py::Ref e = py::Ref::steal(exc);
  py::Ref s = py::Ref::steal(PyObject_Str(exc));
  const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  PyErr_Clear();
  return py::type_name(exc) + ": " + (text ? text : "?");
}

}  // namespace tarvex::testing
