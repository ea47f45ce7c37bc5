#pragma once
/// The width-specific body of the symbolic build; included by the files that instantiate it, a
/// few widths each (cmake/instances.cmake), so its instances compile in parallel.

#include <algorithm>
#include <cmath>

#include "core/algebra/tableau.h"
#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/run_driver.h"
#include "core/errors.h"
#include "core/runtime/release_later.h"
#include "surrogate/compile.h"
#include "surrogate/engine.h"
#include "surrogate/flush.h"
#include "surrogate/prune.h"

namespace tarvex::surrogate::detail {

/// What one flush reports for the gate's merge record.
struct Flushed {
  std::uint64_t terms_before = 0;
  std::uint64_t terms_after = 0;
  u128 monomials_after = 0;
  double ms = 0.0;
};

/// The per-gate flush: simplification (also below the live-term floor), then, unless fewer terms
/// are live than the floor, pruning and the removal of zero and over-weight terms.
template <class A, std::size_t W>
Flushed apply_truncation(SymbolicStore<W>& store, const policy::TruncationConfig& cfg, std::optional<std::uint32_t> max_freq,
                         std::uint16_t prune_tag) {
  Flushed f;
  f.terms_before = store.live_terms();
  const engine::Stopwatch clock;
  const bool suppressed = cfg.min_terms && f.terms_before < *cfg.min_terms;
  if (cfg.simplify) {
    const SettleCheck settle{PruneLimits::of(max_freq, cfg.coefficient), prune_tag};
    simplify(store, std::max<std::size_t>(runtime::ThreadPool::current_threads(), 1),
             settle.limits.active() ? &settle : nullptr);
  }
  if (!suppressed) {
    prune(store, max_freq, cfg.coefficient, prune_tag);
    const std::optional<std::uint32_t> weight = cfg.weight;
    const std::uint64_t n_units = store.n_units;
    // Weights of the stored keys, before the pending frame; a rebuild only shrinks, so its
    // outcome is not consulted.
    (void)store.retain([&](const algebra::BasisString<W>& key, const SymbolicCoeff& c) {
      return c.present() && (!weight || A::weight(key, n_units) <= *weight);
    });
  }
  f.monomials_after = count_monomials(store);
  f.ms = clock.elapsed_s() * 1000.0;
  f.terms_after = store.live_terms();
  return f;
}

/// The build's side of the gate loop: the rotation's time, then the flush and the gate's two
/// records; the bar's postfix holds the live terms and monomials.
template <class A, std::size_t W>
struct BuildHooks {
  SymbolicStore<W>& store;
  const policy::TruncationConfig& cfg;
  std::optional<std::uint32_t> max_freq;
  /// The build's pruning tag: roots already pruned under its limits are not walked again.
  std::uint16_t prune_tag;
  BuildOutput& out;
  runtime::Progress* bar;
  u128 monomials = 0;

  void layer() const noexcept {}
  engine::Stopwatch before_gate() const noexcept { return {}; }

  void after_gate(const engine::KeyGate<SymbolicCoeff, W>& gate, engine::GatePosition at, engine::GateOutcome,
                  const engine::Stopwatch& gate_clock) {
    const double gate_ms = gate_clock.elapsed_s() * 1000.0;
    const Flushed f = apply_truncation<A>(store, cfg, max_freq, prune_tag);

    out.gates.push_back(BuildGateRecord{gate.qiskit_gate_idx, at.gate_idx, at.layer_idx, f.terms_after, f.monomials_after, gate_ms});
    MergeRecord m;
    m.qiskit_gate_idx = gate.qiskit_gate_idx;
    m.gate_idx = at.gate_idx;
    m.layer_idx = at.layer_idx;
    m.terms_before = f.terms_before;
    m.terms_after = f.terms_after;
    m.monomials_before = monomials;
    m.monomials_after = f.monomials_after;
    m.frequency = cfg.frequency;
    m.weight = cfg.weight;
    m.coefficient = cfg.coefficient;
    m.elapsed_ms = f.ms;
    out.merges.push_back(m);
    monomials = f.monomials_after;
  }

  void tick(std::uint64_t n) noexcept { bar->tick_surrogate(n, store.live_terms(), monomials); }
};

template <class EngineTraits, std::size_t W>
BuildOutput build_width(std::span<const std::pair<typename EngineTraits::Term, double>> terms,
                        const Layers<typename EngineTraits::Term>& layers, const BuildSettings& settings) {
  using A = typename EngineTraits::Algebra;
  const policy::TruncationConfig& cfg = *settings.truncation;
  return settings.pool->run([&]() -> BuildOutput {
    // Every worker keeps the nodes it frees for its next ones until the build ends.
    runtime::ThreadPool::current().broadcast([](std::size_t) { NodeCacheScope::enter(); });
    struct LeaveNodeCaches {
      ~LeaveNodeCaches() {
        try {
          runtime::ThreadPool::current().broadcast([](std::size_t) { NodeCacheScope::leave(); });
        } catch (...) {
          // Out of memory while queueing: a worker left out keeps its cache (bounded) until it ends.
        }
      }
    } const leave_node_caches;
    const std::uint64_t n_units = settings.n_units;
    const std::size_t inline_positions = engine::surrogate_inline_positions(n_units);
    auto store = SymbolicStore<W>::with_inline_positions(static_cast<std::size_t>(n_units),
                                                         runtime::ThreadPool::current_threads(), inline_positions);
    for (const auto& [key, c] : engine::keys_at_width<EngineTraits, W>(terms))
      store.add(key, SymbolicCoeff::constant(c)).check();
    const engine::KeyLayers<SymbolicCoeff, W> gates =
        engine::gates_at_width<EngineTraits, W>(layers, settings.identity_generators);

    std::uint64_t total = 0;
    for (const auto& layer : gates) total += layer.size();
    BuildOutput out;
    out.gates.reserve(static_cast<std::size_t>(total));
    out.merges.reserve(static_cast<std::size_t>(total));
    BuildHooks<A, W> hooks{store, cfg, clamp_frequency(cfg.frequency), next_prune_tag(), out, settings.progress,
                           count_monomials(store)};
    // No criterion in the scan: every branch is routed, truncation is the flush's.
    engine::EmitCutoff scan_cutoff;
    const std::uint64_t every = settings.progress ? settings.progress->every() : 0;
    try {
      engine::run_gates<A>(store, gates, scan_cutoff, false, every, hooks);
      // The outboxes and held-back lists still share expressions of the last gate; once they
      // let go, compile releases every expression itself, with safe points in between.
      engine::run_partitions(store.partitions.size(), [&](std::size_t i) {
        store.outboxes.clear_row(i);
        store.claim_outboxes.clear_row(i);
        store.partitions[i].clear_pending();
      });
      out.phase_stats = store.phase_stats(inline_positions);
      CompiledTerms compiled = compile<A, W>(store, static_cast<std::size_t>(n_units), settings.initial_state);
      out.model = SurrogateModel(std::move(compiled.terms), std::move(compiled.tape), settings.n_params);
    } catch (...) {
      // Cancelled or failed: the expressions are freed in the background.
      runtime::release_later(std::move(store));
      throw;
    }
    return out;
  });
}

}  // namespace tarvex::surrogate::detail
