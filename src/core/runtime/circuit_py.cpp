/*
 * Reads `circuit.layers` into owned references, reversing both the layers and each layer's gates
 * so the last comes first, and reads a gate's optional `qiskit_gate_idx`, turning any failure into
 * absence.
 */
#include "core/runtime/circuit_py.h"

#include <algorithm>

#include "ext/args.h"

namespace tarvex::runtime {

using ext::ErrorAlreadySet;
using ext::Ref;
using ext::cannot_cast;
using ext::iterate_items;

namespace {

/// The items of a sequence-like object, in its iteration order.
std::vector<Ref> items_of(PyObject* obj) {
  // A str passes the sequence test, so it is refused first.
  if (PyUnicode_Check(obj)) throw TypeError("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) cannot_cast(obj, "Sequence");
  return iterate_items(obj);
}

}  // namespace

std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit) {
  Ref layers = Ref::checked(PyObject_GetAttrString(circuit, "layers"));
  std::vector<Ref> outer = items_of(layers.get());
  std::vector<std::vector<Ref>> out;
  out.reserve(outer.size());
  for (const Ref& layer : outer) {
    std::vector<Ref> gates = items_of(layer.get());
    std::reverse(gates.begin(), gates.end());
    out.push_back(std::move(gates));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::uint64_t> read_qiskit_gate_idx(PyObject* gate) {
  Ref v = Ref::steal(PyObject_GetAttrString(gate, "qiskit_gate_idx"));
  // A missing attribute leaves a Python error set; it is cleared here.
  if (!v || v.get() == Py_None || !PyLong_Check(v.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long idx = PyLong_AsUnsignedLongLong(v.get());
  // The all-ones value is also a valid index (2^64 - 1), so only a pending error marks failure.
  if (idx == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(idx);
}

}  // namespace tarvex::runtime
