#pragma once
/// The numerical Pauli engine: the shared engine entry over Pauli strings, with registers of up
/// to 2048 qubits (one unit per qubit).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/engine/entry.h"
#include "core/invariant.h"
#include "pauli/algebra.h"
#include "pauli/string.h"

namespace tarvex::pauli {

using tarvex::engine::ProgressHook;
using tarvex::engine::RunSettings;
using tarvex::engine::RunSwitches;

/// The largest register the engine runs (64 words of 32 qubits).
inline constexpr std::uint64_t kMaxDispatchQubits = 2048;

/// Refuses a generator that sets a qubit at or beyond n_qubits, whatever its own qubit count
/// (ValueError naming the gate's index in processing order and the first such qubit). A register
/// of no qubits refuses nothing: there every gate commutes with the observable.
void check_register(const PauliString& generator, std::uint64_t gate_idx, std::uint64_t n_qubits);

struct PauliEngineTraits {
  using Term = PauliString;
  using Basis = PauliBasis;
  using Algebra = PauliAlgebra;
  static constexpr std::uint64_t kMaxRegister = kMaxDispatchQubits;
  static bool accepts(std::uint64_t n_qubits) noexcept { return n_qubits <= kMaxRegister; }
  static std::uint64_t units(std::uint64_t n_qubits) noexcept { return n_qubits; }
  static void check_register(const PauliString& g, std::uint64_t gate_idx, std::uint64_t n_qubits) {
    pauli::check_register(g, gate_idx, n_qubits);
  }
  template <std::size_t W>
  static algebra::BasisString<W> key(const PauliString& s) {
    return to_basis_string<W>(s);
  }
  /// x-plane position q is bit 2q of the key, z-plane position q bit 2q + 1: the interleaving
  /// of to_basis_string, with no string built on the way.
  template <std::size_t W>
  static algebra::BasisString<W> key_of_row(std::span<const std::uint32_t> positions, std::uint64_t plane_width) {
    algebra::BasisString<W> out;
    for (const std::uint32_t p : positions) {
      const std::uint64_t bit = p < plane_width ? 2 * std::uint64_t{p} : 2 * (p - plane_width) + 1;
      TARVEX_CHECK(bit < 64 * W, "stored position outside the engine's key");
      out.words[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    return out;
  }
  template <std::size_t W>
  static std::uint64_t planes(const algebra::BasisString<W>& key, std::uint64_t n_qubits, std::span<std::uint64_t> x,
                              std::span<std::uint64_t> z) {
    return masks_of_basis_string<W>(key, n_qubits, x, z);
  }
};

using Gate = tarvex::engine::Gate<PauliString>;
using Layers = tarvex::engine::Layers<PauliString>;
template <class C>
std::optional<engine::TermRunOutput<PauliString, C>> run(std::span<const std::pair<PauliString, double>> terms, const Layers& layers,
                                const engine::RunSettings& settings) {
  return tarvex::engine::run_terms<PauliEngineTraits, C>(terms, layers, settings);
}

}  // namespace tarvex::pauli
