#pragma once
/// Reading the duck-typed circuit object that the propagators receive: `circuit.layers`, a
/// sequence of sequences of gate objects.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ext/py.h"

namespace tarvex::runtime {

/// The gate objects of `circuit.layers` in processing order: the last layer first and, within a
/// layer, the last gate first. Empty layers stay. A str is never taken as a sequence; any other
/// object must pass the sequence test, and its items are taken by iterating it.
std::vector<std::vector<ext::Ref>> read_circuit_layers(PyObject* circuit);

/// A gate's optional `qiskit_gate_idx`: an int in 0 to 2^64 - 1, anything else (a missing
/// attribute, None, a negative or too large int, a non-int) is absent. Never raises.
std::optional<std::uint64_t> read_qiskit_gate_idx(PyObject* gate);

/// The circuit's gates in processing order, one per gate object: its `generator` is read with
/// from_python and refused by Engine::check_register (the engine traits) when it acts outside the
/// register, then make(gate object, gate index in processing order, generator) builds the gate.
template <class Engine, class FromPython, class Make>
auto read_gates(PyObject* circuit, std::uint64_t register_size, FromPython&& from_python, Make&& make) {
  using Term = typename Engine::Term;
  using Gate = std::invoke_result_t<Make&, PyObject*, std::uint64_t, Term>;
  std::vector<std::vector<ext::Ref>> objects = read_circuit_layers(circuit);
  std::vector<std::vector<Gate>> layers;
  layers.reserve(objects.size());
  std::uint64_t idx = 0;
  for (const auto& layer : objects) {
    auto& out = layers.emplace_back();
    out.reserve(layer.size());
    for (const ext::Ref& g : layer) {
      ext::Ref gen = ext::Ref::checked(PyObject_GetAttrString(g.get(), "generator"));
      Term generator = from_python(gen.get());
      Engine::check_register(generator, idx, register_size);
      out.push_back(make(g.get(), idx++, std::move(generator)));
    }
  }
  return layers;
}

}  // namespace tarvex::runtime
