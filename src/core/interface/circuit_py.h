#pragma once
/// Reading the duck-typed circuit object that the propagators receive: `circuit.layers`, a
/// sequence of sequences of gate objects.

#include <cstdint>
#include <optional>
#include <vector>

#include "ext/py.h"

namespace tarvex::py {

/// The gate objects of `circuit.layers` in processing order: the last layer first and, within a
/// layer, the last gate first. Empty layers stay. A str is never taken as a sequence; any other
/// object must pass the sequence test, and its items are taken by iterating it.
std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit);

/// A gate's optional `qiskit_gate_idx`: an int in 0 to 2^64 - 1, anything else (a missing
/// attribute, None, a negative or too large int, a non-int) is absent. Never raises.
std::optional<std::uint64_t> read_qiskit_gate_idx(PyObject* gate);

}  // namespace tarvex::py
