#pragma once
/// One run's noise after resolution, fixed for the run; the engines only read it.

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "core/policy/term_kernel.h"

namespace tarvex::policy {

/// A Python noise object with `damping_factor_term`, reached by the engines without
/// Python headers.
class TermNoiseCallback {
 public:
  virtual ~TermNoiseCallback() = default;
  /// Runs `pass` holding the interpreter lock (taken once, released after, also on error).
  virtual void run_locked(const std::function<void()>& pass) const = 0;
  /// Calls damping_factor_term(view.basis_kind, [view.words...], view.n_units, view.weight)
  /// and converts the result to a double. Call only inside `run_locked`. A Python error is
  /// thrown as an exception that the binding layer raises again on the calling thread.
  virtual double factor(const TermView& view) const = 0;
};

/// Entry w is the factor of a term of weight w, for w = 0 to n_units.
struct NoiseWeightTable {
  std::vector<double> factors;
};
/// A plug-in that reads the key words (dependency bit 1): a factor per term.
struct NoiseKeyKernel {
  std::shared_ptr<const NoiseKernel> kernel;
};
/// A plug-in that reads the layer index but not the keys: a weight table per layer.
struct NoiseLayerKernel {
  std::shared_ptr<const NoiseKernel> kernel;
};
/// A Python object whose `damping_factor_term` is called for every term.
struct NoisePerTermCallback {
  std::shared_ptr<const TermNoiseCallback> callback;
};

/// No noise is the absence of a `ResolvedNoise`. The kernels hold their plug-in (and its
/// library) until the run drops them.
using ResolvedNoise = std::variant<NoiseWeightTable, NoiseKeyKernel, NoiseLayerKernel, NoisePerTermCallback>;

}  // namespace tarvex::policy
