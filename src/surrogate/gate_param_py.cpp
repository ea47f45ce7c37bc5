/*
 * Reads one gate's parameter from a Python object. When `param_index` is not None it yields a
 * symbolic parameter with that index. Otherwise it yields a fixed parameter with the float value
 * of `angle`.
 */
#include "surrogate/gate_param_py.h"

#include <limits>

namespace tarvex::surrogate {

using ext::ErrorAlreadySet;
using ext::Ref;
using ext::throw_error;

tarvex::surrogate::GateParam extract_gate_param(PyObject* gate) {
  using tarvex::surrogate::GateParam;
  Ref index = Ref::checked(PyObject_GetAttrString(gate, "param_index"));
  if (index.get() != Py_None) {
    const long v = PyLong_AsLong(index.get());
    // PyLong_AsLong returns -1 both for a real -1 and on failure, so PyErr_Occurred tells the two
    // apart; the pending Python error then leaves through ErrorAlreadySet.
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<std::uint32_t>::max())
      throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
    return GateParam::symbolic(static_cast<std::uint32_t>(v));
  }
  Ref angle = Ref::checked(PyObject_GetAttrString(gate, "angle"));
  // An exact float is read directly; any other object goes through PyFloat_AsDouble.
  if (PyFloat_CheckExact(angle.get())) return GateParam::fixed(PyFloat_AS_DOUBLE(angle.get()));
  const double a = PyFloat_AsDouble(angle.get());
  if (a == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return GateParam::fixed(a);
}

}  // namespace tarvex::surrogate
