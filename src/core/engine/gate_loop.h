#pragma once
/// One gate step and the gate loop, written once for the numerical runs and the surrogate
/// builds. The coefficient traits decide what differs in the step (whether an angle is a fixed
/// number, whether a fold that changes weights may be refused); the per-layer work (noise,
/// sweep, widening) and the per-gate records, flush and progress postfix come from the caller's
/// hooks.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"
#include "core/algebra/tableau.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/gate.h"
#include "core/engine/partitioned_store.h"
#include "core/storage/term_rows.h"

namespace tarvex::engine {

/// |cos θ| below it folds a rotation into the Clifford frame; |sin θ| below it scales in place.
inline constexpr double kAngleEpsilon = 1e-9;

/// A gate whose generator is a key of the run's width.
template <class C, std::size_t W>
using KeyGate = Gate<algebra::BasisString<W>, typename CoeffTraits<C>::Angle>;
template <class C, std::size_t W>
using KeyLayers = Layers<algebra::BasisString<W>, typename CoeffTraits<C>::Angle>;

/// What one gate step did: the rows its exchange rounds created, and whether any ran.
struct GateOutcome {
  std::uint64_t created = 0;
  bool exchanged = false;
};

/// One gate on the store: folded into the Clifford frame, scaled in place, or scanned and
/// exchanged. Only a fixed angle folds or scales. A fold that changes the weight of some
/// single-unit element is refused when the traits veto such folds and the run reads weights.
template <class A, class C, std::size_t W>
GateOutcome apply_gate(PartitionedStore<C, W>& store, const KeyGate<C, W>& gate, const EmitCutoff& cutoff,
                       bool reads_weights) {
  using Traits = CoeffTraits<C>;
  const std::uint64_t live = store.live_terms();
  if (live == 0) return {};

  // Below the live-term floor the gate's branches pass without any criterion.
  std::optional<EmitCutoff> free_cutoff;
  if (cutoff.min_terms && live < *cutoff.min_terms) free_cutoff = cutoff.without_criteria();
  const EmitCutoff& gate_cutoff = free_cutoff ? *free_cutoff : cutoff;

  const std::optional<double> theta = Traits::fixed_angle(gate.angle);
  if (theta && store.clifford_batching && std::fabs(std::cos(*theta)) < kAngleEpsilon) {
    // The frame of the generator itself (not its image): composed after the pending frame.
    const algebra::CliffordTableau<W> t =
        algebra::CliffordTableau<W>::template from_rotation<A>(store.n_units, gate.generator, *theta);
    if (!(Traits::veto_weight_changing_folds && reads_weights &&
          algebra::CliffordTableau<W>::template changes_weight<A>(t.forward, store.n_units))) {
      store.clifford_frame.template compose<A>(t);
      return {};
    }
  }

  const auto ctx = store.template generator_context<A>(gate.generator);
  if (theta && std::fabs(std::sin(*theta)) < kAngleEpsilon) {
    store.template apply_rotation<A>(ctx, std::cos(*theta));
    return {};
  }
  const RowCount created = store.template general_rotation<A>(ctx, gate.angle, gate_cutoff);
  created.check();
  return {created.rows, true};
}

/// Where a gate stands: its index in processing order and its layer's.
struct GatePosition {
  std::uint64_t gate_idx = 0;
  std::uint32_t layer_idx = 0;
};

/// The gate loop of a run. The hooks supply:
///
///     void layer();                        // the layer's work before its first gate
///     Mark before_gate();                  // what the records need from before the step
///     void after_gate(const KeyGate<C, W>&, GatePosition, GateOutcome, const Mark&);
///     void tick(std::uint64_t n);          // n more gates on the progress bar
///
/// `cutoff` carries the layer being processed; the bar ticks after every `every` gates (0: no
/// bar) and once with the remainder at the end. A cancelled call stops at the next layer or
/// gate (runtime::Cancelled).
template <class A, class C, std::size_t W, class Hooks>
void run_gates(PartitionedStore<C, W>& store, const KeyLayers<C, W>& layers, EmitCutoff& cutoff, bool reads_weights,
               std::uint64_t every, Hooks& hooks) {
  const auto n_layers = static_cast<std::uint32_t>(layers.size());
  GatePosition at;
  for (const auto& layer : layers) {
    cutoff.layer_index = at.layer_idx;
    cutoff.n_layers = n_layers;
    runtime::checkpoint();
    hooks.layer();
    for (const KeyGate<C, W>& gate : layer) {
      // Every gate boundary is a safe point: a cancelled run stops before the next gate.
      runtime::checkpoint();
      const auto mark = hooks.before_gate();
      const GateOutcome outcome = apply_gate<A>(store, gate, cutoff, reads_weights);
      hooks.after_gate(gate, at, outcome, mark);
      ++at.gate_idx;
      if (every != 0 && at.gate_idx % every == 0) hooks.tick(every);
    }
    ++at.layer_idx;
  }
  if (every != 0 && at.gate_idx % every != 0) hooks.tick(at.gate_idx % every);
}

/// The observable's terms as keys of width W.
template <class EngineTraits, std::size_t W>
std::vector<std::pair<algebra::BasisString<W>, double>> keys_at_width(
    std::span<const std::pair<typename EngineTraits::Term, double>> terms) {
  std::vector<std::pair<algebra::BasisString<W>, double>> keys;
  keys.reserve(terms.size());
  for (const auto& [t, c] : terms) keys.emplace_back(EngineTraits::template key<W>(t), c);
  return keys;
}

/// An observable's stored rows as keys of width W, straight from their positions.
template <class EngineTraits, std::size_t W, class C>
std::vector<std::pair<algebra::BasisString<W>, double>> keys_at_width(const storage::TermRows<C>& rows) {
  std::vector<std::pair<algebra::BasisString<W>, double>> keys;
  keys.reserve(rows.rows());
  for (std::size_t m = 0; m < rows.rows(); ++m) {
    runtime::checkpoint_every(m);
    keys.emplace_back(EngineTraits::template key_of_row<W>(rows.row(m), rows.plane_width),
                      static_cast<double>(rows.coeffs[m]));
  }
  return keys;
}

/// The circuit with every generator a key of width W. Every generator bit lies inside the
/// register (checked before), so it fits the width; a register without units keeps no
/// generator bits at all (every gate commutes with every term).
template <class EngineTraits, std::size_t W, class Angle>
Layers<algebra::BasisString<W>, Angle> gates_at_width(const Layers<typename EngineTraits::Term, Angle>& layers,
                                                      bool empty_register) {
  Layers<algebra::BasisString<W>, Angle> gates;
  gates.reserve(layers.size());
  for (const auto& layer : layers) {
    auto& out = gates.emplace_back();
    out.reserve(layer.size());
    for (const auto& g : layer) {
      const algebra::BasisString<W> p = empty_register ? algebra::BasisString<W>{} : EngineTraits::template key<W>(g.generator);
      out.push_back({g.qiskit_gate_idx, p, g.angle});
    }
  }
  return gates;
}

}  // namespace tarvex::engine
