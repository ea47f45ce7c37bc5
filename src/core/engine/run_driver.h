#pragma once
/// The main loop of one numerical run, generic over the algebra (Pauli strings or Majorana
/// monomials), the coefficient type (f32, f64) and the word width: set-up and load, then per
/// layer noise, sweep and index widening, then per gate the Clifford fold, the in-place cosine
/// scaling or the scan with its exchange rounds, and last the read-out.
///
/// Runs on one worker of the propagator's pool with the interpreter lock released; the parallel
/// phases fan out over that pool. Plain C++: Python is reached only through the noise callback
/// and the progress hook.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/algebra/strings.h"
#include "core/algebra/tableau.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/gate_loop.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/phase_stats.h"
#include "core/engine/run_settings.h"
#include "core/io/gate_log.h"
#include "core/policy/noise_resolver.h"

namespace tarvex::engine {

/// What one run hands back to its method. Final keys are images under the Clifford frame with
/// its sign already folded into the coefficient.
template <class C, std::size_t W>
struct RunOutput : RunSummary {
  std::optional<std::vector<std::pair<algebra::BasisString<W>, C>>> final_terms;
};

/// Whether anything in the run reads term weights. A fold that changes weights would make the
/// stored keys' weights differ from those of the terms they stand for, so such folds are refused.
inline bool reads_weights(const EmitCutoff& cutoff, const policy::ResolvedNoise* noise) {
  if (cutoff.weight_cutoff || cutoff.kernel) return true;
  return noise && (std::holds_alternative<policy::NoiseWeightTable>(*noise) ||
                   std::holds_alternative<policy::NoiseLayerKernel>(*noise));
}

/// Batching stays on unless a per-term consumer reads the stored keys themselves.
inline bool batching_allowed(const EmitCutoff& cutoff, const policy::ResolvedNoise* noise) {
  if (cutoff.kernel && (cutoff.kernel->depends() & 1u)) return false;
  return !(noise && (std::holds_alternative<policy::NoiseKeyKernel>(*noise) ||
                     std::holds_alternative<policy::NoisePerTermCallback>(*noise)));
}

namespace detail {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  if (b < a) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

struct Totals {
  std::uint64_t rows = 0;
  std::uint64_t declined = 0;
  double discarded_l1 = 0.0;
  double discarded_max = 0.0;
};

template <class Store>
Totals totals(const Store& store) {
  Totals t;
  for (const auto& p : store.partitions) {
    t.rows += p.rows();
    t.declined += p.declined;
    t.discarded_l1 += p.discarded_coeff_l1;
    // NaN never wins a comparison, so it is passed over.
    if (p.discarded_coeff_max > t.discarded_max) t.discarded_max = p.discarded_coeff_max;
  }
  return t;
}

}  // namespace detail

/// The whole run. Throws TermIndexCeilingReached (a RuntimeError) when a partition runs out of
/// row ids, and whatever a Python noise callback raised.
namespace detail {

/// The numerical run's side of the gate loop: noise, sweep and widening per layer; gate
/// records, term counts and the bar's live-term postfix per gate.
template <class A, class C, std::size_t W>
struct NumericalHooks {
  PartitionedStore<C, W>& store;
  const EmitCutoff& cutoff;
  const policy::ResolvedNoise* noise;
  RunSwitches switches;
  ProgressHook* bar;
  RunOutput<C, W>& out;
  bool sweeps = false;
  std::vector<double> layer_table;
  /// Gates of the run, and gates started so far.
  std::uint64_t n_gates = 0;
  std::uint64_t started = 0;
  /// Whether the expectation read-out may take the final rows' bits from the inverted index.
  bool readout_reads_index = false;

  void layer() {
    if (noise) {
      store.template apply_noise<A>(*noise, layer_table, cutoff.layer_index, cutoff.n_layers);
      if (sweeps) store.template reclaim<A>(cutoff).check();
    }
    if (!cutoff.weight_cutoff) store.widen_inline_positions();
  }

  struct Mark {
    Totals before;
    Clock::time_point t0;
  };
  Mark before_gate() {
    // No scan follows the last gate: its new rows are indexed only for a read-out that reads
    // the index, which needs the frame to be the identity by then.
    if (++started == n_gates) {
      const bool stage = readout_reads_index && store.clifford_frame.identity;
      for (Partition<C, W>& p : store.partitions) p.stage_rows = stage;
    }
    Mark m;
    if (switches.record_gates) {
      m.before = totals(store);
      m.t0 = Clock::now();
    }
    return m;
  }

  void after_gate(const KeyGate<C, W>& gate, GatePosition at, GateOutcome outcome, const Mark& m) {
    if (switches.record_gates) {
      const auto after = totals(store);
      const auto t1 = Clock::now();
      io::GateRecord r;
      r.qiskit_gate_idx = gate.qiskit_gate_idx;
      r.gate_idx = at.gate_idx;
      r.layer_idx = at.layer_idx;
      r.terms_before = m.before.rows;
      r.terms_after = after.rows;
      r.terms_gained = outcome.created;
      r.terms_discarded = after.declined - m.before.declined;
      r.discarded_coeff_l1 = after.discarded_l1 - m.before.discarded_l1;
      // The partitions keep the largest discard of the latest exchange; a gate without an
      // exchange discarded nothing.
      r.discarded_coeff_max = outcome.exchanged ? after.discarded_max : 0.0;
      r.elapsed_ms = seconds_between(m.t0, t1) * 1000.0;
      out.gate_records.push_back(r);
    }
    if (switches.record_term_counts) out.n_terms.push_back(store.live_terms());
  }

  void tick(std::uint64_t n) { bar->tick(n, store.live_terms()); }
};

}  // namespace detail

/// The whole run. Throws TermIndexCeilingReached (a RuntimeError) when a partition runs out of
/// row ids, and whatever a Python noise callback raised.
template <class A, class C, std::size_t W>
RunOutput<C, W> run_at_width(std::span<const std::pair<algebra::BasisString<W>, double>> terms, const KeyLayers<C, W>& layers,
                             std::uint64_t n_units, std::uint64_t n_partitions, const EmitCutoff& run_cutoff,
                             const policy::ResolvedNoise* noise, const std::vector<std::uint64_t>* initial_state,
                             RunSwitches switches, ProgressHook* bar) {
  EmitCutoff cutoff = run_cutoff;
  const std::size_t inline_positions = numerical_inline_positions(n_units, cutoff.weight_cutoff);
  const std::size_t partitions = static_cast<std::size_t>(std::max<std::uint64_t>(n_partitions, 1));

  PartitionedStore<C, W> store =
      PartitionedStore<C, W>::with_inline_positions(static_cast<std::size_t>(n_units), partitions,
                                                         inline_positions);
  store.clifford_batching = batching_allowed(cutoff, noise);
  // Only the gate records read the claims steps' discard sums.
  for (Partition<C, W>& p : store.partitions) p.account_discards = switches.record_gates;
  store.template load_initial<A>(terms, cutoff).check();

  RunOutput<C, W> out;
  const bool sweeps = noise && (cutoff.weight_cutoff || cutoff.coeff_cutoff || cutoff.kernel);
  detail::NumericalHooks<A, C, W> hooks{store, cutoff, noise, switches, bar, out, sweeps, {}};
  for (const auto& layer : layers) hooks.n_gates += layer.size();
  hooks.readout_reads_index = initial_state != nullptr && PartitionedStore<C, W>::template expectation_reads_index<A>();
  const std::uint64_t every = bar ? std::max<std::uint64_t>(bar->every, 1) : 0;
  run_gates<A>(store, layers, cutoff, reads_weights(cutoff, noise), every, hooks);

  out.phase_stats = store.phase_stats(inline_positions);

  if (switches.collect_final_terms) {
    std::vector<std::pair<algebra::BasisString<W>, C>> finals;
    store.template collect<A>(finals, [](const ReadoutTerm<C, W>& t) {
      // The frame's sign is ±1, so the product is exact in either precision.
      return std::pair<algebra::BasisString<W>, C>(t.key, static_cast<C>(t.sign) * t.coeff);
    });
    out.final_terms = std::move(finals);
  }
  if (initial_state) {
    out.expectation_value = store.template expectation<A>(std::span<const std::uint64_t>(*initial_state));
  }
  if (cutoff.coeff_cutoff) out.terms_below_cutoff = store.terms_below(*cutoff.coeff_cutoff);
  out.sparse_key_bytes = store.sparse_key_bytes();
  store.release();
  return out;
}

}  // namespace tarvex::engine
