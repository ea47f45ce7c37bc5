#pragma once
/// Weight-based noise shared by the Python classes, noise resolution and the term sums.

#include <cmath>
#include <cstdint>

namespace tarvex::policy {

/// The settings of a `UniformNoiseModel`.
struct UniformNoise {
  double damping = 0.0;
};

/// exp(-damping * weight). Every user of uniform damping computes it this one way, so a
/// resolved table is bit-equal to `damping_factor` and to direct damping of a term sum.
inline double uniform_damping_factor(double damping, std::uint64_t weight) noexcept {
  return std::exp(static_cast<double>(weight) * -damping);
}

}  // namespace tarvex::policy
