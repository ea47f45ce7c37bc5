#pragma once
/// One rotation of a circuit as the engines take it, for every road: read from Python with its
/// generator a term, then with the generator a key of the run's width; its angle a number in
/// radians (numerical runs) or a parameter or fixed number (surrogate builds).

#include <cstdint>
#include <optional>
#include <vector>

namespace tarvex::engine {

/// U = exp(-i·angle·generator/2).
template <class Generator, class Angle = double>
struct Gate {
  std::optional<std::uint64_t> qiskit_gate_idx;
  Generator generator;
  Angle angle{};
};

/// The circuit in processing order: its last layer first, and within a layer its last gate first.
template <class Generator, class Angle = double>
using Layers = std::vector<std::vector<Gate<Generator, Angle>>>;

}  // namespace tarvex::engine
