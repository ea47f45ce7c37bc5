/*
 * Runs one Pauli propagation at a fixed key width W. It converts the input terms and every circuit
 * gate to W-word basis strings and hands them to the shared run_at_width driver inside the
 * settings' thread pool. It then copies the driver's counters out and converts any surviving keys
 * back to Pauli strings for the register. The TARVEX_PAULI_ENGINE_WIDTH macro instantiates
 * run_width for float and double coefficients at one width.
 */
#pragma once
/// The width-specific body of the Pauli engine's entry; included by one translation unit per
/// word width so the fourteen driver instances compile in parallel.

#include <algorithm>

#include "core/algebra/strings.h"
#include "core/engine/run_driver.h"
#include "pauli/algebra.h"
#include "pauli/engine.h"

namespace tarvex::pauli::engine::detail {

template <class C, std::size_t W>
RunOutput<C> run_width(std::span<const std::pair<PauliString, double>> terms, const Layers& layers,
                       const RunSettings& settings) {
  const std::uint64_t n = settings.n_qubits;
  // settings.truncation is dereferenced without a check, so it must hold a value when a run
  // reaches this point.
  EmitCutoff cutoff = EmitCutoff::from_config(*settings.truncation);

  return settings.pool->run([&]() -> RunOutput<C> {
    std::vector<std::pair<BasisString<W>, double>> keys;
    keys.reserve(terms.size());
    // to_basis_string throws InvariantError for a term with a set bit beyond W words, so W must
    // cover every input term.
    for (const auto& [s, c] : terms) keys.emplace_back(to_basis_string<W>(s), c);

    tarvex::engine::Layers<W> gates;
    gates.reserve(layers.size());
    for (const auto& layer : layers) {
      auto& out = gates.emplace_back();
      out.reserve(layer.size());
      for (const Gate& g : layer) {
        // Every generator bit lies inside the register (checked while the circuit was read), so
        // it fits the width; an empty register keeps no generator bits at all.
        BasisString<W> p = n == 0 ? BasisString<W>{} : to_basis_string<W>(g.generator);
        out.push_back(tarvex::engine::Gate<W>{g.qiskit_gate_idx, p, g.angle});
      }
    }

    // The thread count is read with ThreadPool::current_threads() from inside the pool's run, not
    // taken from settings.
    auto run = tarvex::engine::run_at_width<PauliAlgebra, C, W>(
        keys, gates, n, ThreadPool::current_threads(), cutoff, settings.noise, settings.initial_state,
        settings.switches, settings.progress);

    RunOutput<C> out;
    out.n_terms = std::move(run.n_terms);
    out.expectation_value = run.expectation_value;
    out.sparse_key_bytes = run.sparse_key_bytes;
    out.terms_below_cutoff = run.terms_below_cutoff;
    out.gate_records = std::move(run.gate_records);
    out.phase_stats = run.phase_stats;
    if (run.final_terms) {
      std::vector<std::pair<PauliString, C>> finals;
      finals.reserve(run.final_terms->size());
      // from_basis_string drops bits at or above n, so every final string carries the register's
      // qubit count n.
      for (const auto& [key, c] : *run.final_terms) finals.emplace_back(from_basis_string<W>(key, n), c);
      out.final_terms = std::move(finals);
    }
    return out;
  });
}

}  // namespace tarvex::pauli::engine::detail

// Explicit instantiations of run_width at one width W, for both float and double. Expanding it for
// the same W in two translation units would define these instances twice.
#define TARVEX_PAULI_ENGINE_WIDTH(W)                                                                           \
  namespace tarvex::pauli::engine::detail {                                                                    \
  template RunOutput<float> run_width<float, W>(std::span<const std::pair<PauliString, double>>, const Layers&, \
                                                const RunSettings&);                                           \
  template RunOutput<double> run_width<double, W>(std::span<const std::pair<PauliString, double>>,             \
                                                  const Layers&, const RunSettings&);                          \
  }
