#pragma once
/// The tape rewritten for evaluating several parameter sets side by side (lanes): every operation
/// becomes one branch-free step
///   value[i] = (k · trig[t]) · value[a] + value[b]
/// with trig[0] = 1.0 and two fixed slots before the tape's own, holding 1.0 and -0.0. Each step
/// computes exactly what its operation does: factors of 1.0 are exact, and a unary step adds
/// -0.0, which changes no value. The steps are read once for all lanes, and each lane's
/// arithmetic is exactly that of CompiledCoeff::evaluate_into.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "surrogate/tape.h"

namespace tarvex::surrogate {

class EvalProgram {
 public:
  /// Slots of the constants 1.0 and -0.0; the tape's slot s is program slot s + kFirstSlot.
  static constexpr std::uint32_t kOneSlot = 0;
  static constexpr std::uint32_t kZeroSlot = 1;
  static constexpr std::uint32_t kFirstSlot = 2;

  EvalProgram() = default;
  /// An unusable program for tapes whose slots do not fit 32 bits (evaluate those with
  /// CompiledCoeff::evaluate_into).
  explicit EvalProgram(const CompiledCoeff& tape);

  bool usable() const noexcept { return usable_; }
  std::size_t slots() const noexcept { return steps_.size() + kFirstSlot; }

  /// The trig table of one set in the program's layout: 1.0, then cos θ_p, sin θ_p for each p.
  static void fill_trig(std::span<const double> params, std::vector<double>& trig);

  /// Runs L lanes: trig[t·L + l] and values[s·L + l] are lane l's entries (values resized to
  /// slots()·L). Lane tables must all have the program's required length.
  template <std::size_t L>
  void run(const double* trig, std::vector<double>& values) const;

 private:
  struct Step {
    double k;
    std::uint32_t t;
    std::uint32_t a;
    std::uint32_t b;
  };
  std::vector<Step> steps_;
  bool usable_ = false;
};

}  // namespace tarvex::surrogate
