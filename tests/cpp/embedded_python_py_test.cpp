/// The embedded interpreter shared by the *_py_test.cpp files.
#include "embedded_python.h"

#include <gtest/gtest.h>

#include "ext/registry.h"

namespace tarvex::test {

void ensure_python() {
  // A function-local static runs its initializer once, even under concurrent first calls; later
  // calls return at once.
  static const bool started = [] {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The interpreter the build found (its venv): the standard library comes from its prefix.
    PyConfig_SetBytesString(&config, &config.program_name, TARVEX_TEST_PYTHON);
    // With this 0 the interpreter installs no signal handlers, so the process keeps its own.
    config.install_signal_handlers = 0;
    const PyStatus st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    // Py_ExitStatusException ends the process when startup fails, so the lambda only returns on
    // success.
    if (PyStatus_Exception(st)) Py_ExitStatusException(st);
    return true;
  }();
  (void)started;
}

ext::Ref class_namespace() {
  ensure_python();
  ext::Ref ns = ext::Ref::checked(PyDict_New());
  // Code run with this dictionary as globals finds builtins only through __builtins__.
  ext::check_status(PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()));
  struct Entry {
    const char* name;
    PyTypeObject* (*type)();
  };
  const Entry entries[] = {
      {"TruncationPolicy", &policy::truncation_policy_type},
      {"UniformNoiseModel", &policy::uniform_noise_model_type},
      {"GateNoiseModel", &policy::gate_noise_model_type},
      {"NativeNoiseModel", &policy::native_noise_model_type},
      {"FrequencyTruncator", &policy::frequency_truncator_type},
      {"CoefficientTruncator", &policy::coefficient_truncator_type},
      {"WeightTruncator", &policy::weight_truncator_type},
      {"TermBudget", &policy::term_budget_type},
      {"NativeTruncator", &policy::native_truncator_type},
      {"Simplify", &policy::simplify_type},
      {"PauliTermSum", &pauli::pauli_term_sum_type},
      {"PauliString", &pauli::pauli_string_type},
  };
  for (const Entry& e : entries)
    if (e.type)  // classes not linked into this build are left out
      ext::check_status(PyDict_SetItemString(ns.get(), e.name, reinterpret_cast<PyObject*>(e.type())));
  return ns;
}

void exec(const ext::Ref& ns, const std::string& code) {
  // Py_file_input runs statements and yields None on success, or null with an exception set on
  // failure.
  ext::Ref r = ext::Ref::steal(PyRun_String(code.c_str(), Py_file_input, ns.get(), ns.get()));
  if (!r) {
    const std::string err = take_error();
    ADD_FAILURE() << "python error: " << err << "\nin:\n" << code;
    // The failure is recorded first; the exception then leaves the test body, and the Python error
    // was already cleared by take_error.
    throw ext::ErrorAlreadySet{};
  }
}

ext::Ref eval(const ext::Ref& ns, const std::string& expr) {
  ext::Ref r = ext::Ref::steal(PyRun_String(expr.c_str(), Py_eval_input, ns.get(), ns.get()));
  if (!r) {
    const std::string err = take_error();
    ADD_FAILURE() << "python error: " << err << "\nin: " << expr;
    throw ext::ErrorAlreadySet{};
  }
  return r;
}

std::string take_error() {
  // This removes the pending exception and hands over a new reference, owned from the next line by
  // e.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return "";
  ext::Ref e = ext::Ref::steal(exc);
  ext::Ref s = ext::Ref::steal(PyObject_Str(exc));
  const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  // PyObject_Str or the UTF-8 conversion may have raised in turn; clearing leaves no error
  // pending, and "?" stands in when no text was obtained.
  PyErr_Clear();
  return ext::type_name(exc) + ": " + (text ? text : "?");
}

}  // namespace tarvex::test
