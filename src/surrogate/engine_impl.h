#pragma once
/// The width-specific body of the symbolic build; included by the translation units that
/// instantiate it, a few widths each, so the fourteen instances compile in parallel.

#include <algorithm>
#include <cmath>

#include "core/algebra/tableau.h"
#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/run_driver.h"
#include "core/errors.h"
#include "surrogate/compile.h"
#include "surrogate/engine.h"
#include "surrogate/flush.h"

namespace tarvex::surrogate::detail {

using tarvex::engine::kAngleEpsilon;
using tarvex::engine::Stopwatch;

/// One gate as the loop applies it: the generator already a key of the build's width.
template <std::size_t W>
struct KeyGate {
  std::optional<std::uint64_t> qiskit_gate_idx;
  GateParam param;
  algebra::BasisString<W> generator;
};

/// The rotation of one gate on a non-empty store: folded into the Clifford frame, scaled in
/// place, or scanned and exchanged. A parameter always takes the scan.
template <class A, std::size_t W>
void rotate(SymbolicStore<W>& store, const KeyGate<W>& gate, const engine::EmitCutoff& scan_cutoff) {
  const GateParam& param = gate.param;
  if (!param.is_symbolic() && std::fabs(std::cos(param.angle)) < engine::kAngleEpsilon) {
    // The frame of the generator itself (not its image): composed after the pending frame.
    const algebra::CliffordTableau<W> t =
        algebra::CliffordTableau<W>::template from_rotation<A>(store.n_units, gate.generator, param.angle);
    store.clifford_frame.template compose<A>(t);
    return;
  }
  const auto ctx = store.template generator_context<A>(gate.generator);
  if (!param.is_symbolic() && std::fabs(std::sin(param.angle)) < engine::kAngleEpsilon) {
    store.template apply_rotation<A>(ctx, std::cos(param.angle));
    return;
  }
  store.template general_rotation<A>(ctx, param, scan_cutoff).check();
}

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
Flushed apply_truncation(SymbolicStore<W>& store, const policy::TruncationConfig& cfg, std::optional<std::uint32_t> max_freq) {
  Flushed f;
  f.terms_before = store.live_terms();
  const engine::Stopwatch clock;
  const bool suppressed = cfg.min_terms && f.terms_before < *cfg.min_terms;
  if (cfg.simplify) simplify(store, std::max<std::size_t>(runtime::ThreadPool::current_threads(), 1));
  if (!suppressed) {
    prune(store, max_freq, cfg.coefficient);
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

template <class EngineTraits, std::size_t W>
BuildOutput build_width(std::span<const std::pair<typename EngineTraits::Term, double>> terms,
                        const Layers<typename EngineTraits::Term>& layers, const BuildSettings& settings) {
  using A = typename EngineTraits::Algebra;
  const policy::TruncationConfig& cfg = *settings.truncation;
  return settings.pool->run([&]() -> BuildOutput {
    const std::uint64_t n_units = settings.n_units;
    const std::size_t inline_positions = engine::surrogate_inline_positions(n_units);
    auto store = SymbolicStore<W>::with_inline_positions(static_cast<std::size_t>(n_units),
                                                         runtime::ThreadPool::current_threads(), inline_positions);
    for (const auto& [term, c] : terms) store.add(EngineTraits::template key<W>(term), SymbolicCoeff::constant(c)).check();

    std::vector<std::vector<KeyGate<W>>> gates;
    gates.reserve(layers.size());
    std::uint64_t total = 0;
    for (const auto& layer : layers) {
      auto& out = gates.emplace_back();
      out.reserve(layer.size());
      for (const auto& g : layer) {
        const algebra::BasisString<W> p = settings.identity_generators ? algebra::BasisString<W>{} : EngineTraits::template key<W>(g.generator);
        out.push_back(KeyGate<W>{g.qiskit_gate_idx, g.param, p});
      }
      total += layer.size();
    }

    BuildOutput out;
    out.gates.reserve(static_cast<std::size_t>(total));
    out.merges.reserve(static_cast<std::size_t>(total));
    const std::optional<std::uint32_t> max_freq = clamp_frequency(cfg.frequency);
    const engine::EmitCutoff scan_cutoff;  // no criterion: every branch is routed, truncation is the flush's
    runtime::Progress* bar = settings.progress;
    const std::uint64_t every = bar ? bar->every() : 1;
    u128 monomials = count_monomials(store);
    std::uint64_t gate_idx = 0;
    std::uint64_t layer_idx = 0;

    for (const auto& layer : gates) {
      for (const KeyGate<W>& gate : layer) {
        const engine::Stopwatch gate_clock;
        if (store.live_terms() != 0) rotate<A>(store, gate, scan_cutoff);
        const double gate_ms = gate_clock.elapsed_s() * 1000.0;
        const Flushed f = apply_truncation<A>(store, cfg, max_freq);

        out.gates.push_back(BuildGateRecord{gate.qiskit_gate_idx, gate_idx, layer_idx, f.terms_after, f.monomials_after, gate_ms});
        MergeRecord m;
        m.qiskit_gate_idx = gate.qiskit_gate_idx;
        m.gate_idx = gate_idx;
        m.layer_idx = layer_idx;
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
        ++gate_idx;
        if (bar && gate_idx % every == 0) bar->tick_surrogate(every, f.terms_after, f.monomials_after);
      }
      ++layer_idx;
    }
    if (bar && gate_idx % every != 0) bar->tick_surrogate(gate_idx % every, store.live_terms(), monomials);

    out.phase_stats = store.phase_stats(inline_positions);
    CompiledTerms compiled = compile<A, W>(store, static_cast<std::size_t>(n_units), settings.initial_state);
    out.model = SurrogateModel(std::move(compiled.terms), std::move(compiled.tape), settings.n_params);
    return out;
  });
}

}  // namespace tarvex::surrogate::detail

/// Used inside namespace tarvex::surrogate::detail.
#define TARVEX_SURROGATE_BUILD_INSTANCE(EngineTraits, W)                                                               \
  template BuildOutput build_width<EngineTraits, W>(std::span<const std::pair<EngineTraits::Term, double>>,                    \
                                            const Layers<EngineTraits::Term>&, const BuildSettings&);
