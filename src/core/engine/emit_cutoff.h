#pragma once
/// The per-term admission test of one run (or one gate) of the numerical engines.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/algebra/strings.h"
#include "core/policy/term_kernel.h"
#include "core/policy/truncators.h"

namespace tarvex::engine {

struct EmitCutoff {
  /// Smallest |coefficient| admitted.
  std::optional<double> coeff_cutoff;
  /// Live-term floor; read by the engines, never by the tests below.
  std::optional<std::uint64_t> min_terms;
  /// Largest weight admitted.
  std::optional<std::uint32_t> weight_cutoff;
  /// The run's truncation plug-in; when present it decides alone.
  std::shared_ptr<const policy::TruncationKernel> kernel;
  /// Layer being processed, counted from 0 in processing order; 0 while initial terms load.
  std::uint32_t layer_index = 0;
  std::uint32_t n_layers = 0;

  /// A run's cutoff from its truncation settings; the kernel takes one further hold on the plug-in.
  static EmitCutoff from_config(const policy::TruncationConfig& cfg) {
    EmitCutoff c;
    c.coeff_cutoff = cfg.coefficient;
    c.min_terms = cfg.min_terms;
    c.weight_cutoff = cfg.weight;
    if (cfg.native) c.kernel = std::make_shared<const policy::NativeTruncator>(cfg.native);
    return c;
  }

  /// The same cutoff with no criterion (for gates started below the live-term floor).
  EmitCutoff without_criteria() const {
    EmitCutoff c;
    c.min_terms = min_terms;
    c.layer_index = layer_index;
    c.n_layers = n_layers;
    return c;
  }

  /// Whether a term may be loaded, or may survive a sweep.
  template <class A, std::floating_point C, std::size_t W>
  bool admits_initial(const algebra::BasisString<W>& key, std::size_t n_units, C c) const {
    if (!kernel && weight_cutoff && A::weight(key, n_units) > *weight_cutoff) return false;
    return admits_child<A>(key, n_units, c);
  }

  /// Whether a new branch may be emitted; the scan applies the weight cutoff itself.
  template <class A, std::floating_point C, std::size_t W>
  bool admits_child(const algebra::BasisString<W>& key, std::size_t n_units, C c) const {
    const double magnitude = std::fabs(static_cast<double>(c));
    if (kernel) {
      policy::TermView view;
      view.words = key.data();
      view.n_words = W;
      view.n_units = n_units;
      view.layer_index = layer_index;
      view.n_layers = n_layers;
      view.weight = A::weight(key, n_units);
      view.basis_kind = static_cast<std::uint32_t>(A::basis_kind);
      return kernel->keep(view, magnitude);
    }
    // Ordered comparison: a NaN magnitude or cutoff fails.
    if (coeff_cutoff) return magnitude >= *coeff_cutoff;
    return true;
  }
};

}  // namespace tarvex::engine
