#pragma once
/// Truncation settings: the tagged `Truncator` value and one run's flattened `TruncationConfig`.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/policy/native_truncator.h"

namespace tarvex::policy {

/// Surrogate builds only: the frequency limit of each flush.
struct FrequencyTruncator {
  std::optional<std::uint64_t> frequency;
};
/// Drop terms whose |coefficient| is strictly below this value.
struct CoefficientTruncator {
  std::optional<double> coefficient;
};
/// Drop terms whose weight is strictly above this value.
struct WeightTruncator {
  std::optional<std::uint32_t> weight;
};
/// Live-term floor: while fewer terms are live, truncation is suspended.
struct TermBudget {
  std::optional<std::uint64_t> min_terms;
};
/// Surrogate builds only: the simplify flag of the flush.
struct Simplify {
  bool enabled = true;
};

/// One truncation criterion. The alternatives' order is the fixed tag order; only the plug-in
/// alternative shares state with its copies.
using Truncator = std::variant<FrequencyTruncator, CoefficientTruncator, WeightTruncator,
                               TermBudget, Simplify, NativeTruncator>;

/// One run's flattened truncation settings.
struct TruncationConfig {
  std::optional<std::uint64_t> frequency;
  std::optional<double> coefficient;
  std::optional<std::uint64_t> min_terms;
  std::optional<std::uint32_t> weight;
  /// The truncation plug-in, if any; the config holds it until it is dropped.
  std::shared_ptr<const NativeTruncatorInner> native;
  bool simplify = false;
};

/// The settings of the all-in-one `TruncationPolicy`.
struct TruncationPolicySettings {
  std::optional<std::uint32_t> weight_cutoff;
  double coeff_cutoff = 0.0;
  std::optional<std::uint64_t> min_terms;

  /// True when a term of this weight and |coefficient| is to be discarded (`min_terms` plays no part).
  bool should_truncate(std::uint32_t weight, double abs_coeff) const noexcept {
    return (weight_cutoff && weight > *weight_cutoff) || abs_coeff < coeff_cutoff;
  }

  /// The policy as truncators: weight, then coefficient (only when > 0), then the floor.
  std::vector<Truncator> decompose() const;
};

/// Flattens a list in order; for each kind the last entry wins, even when it is empty.
TruncationConfig resolve_config(const std::vector<Truncator>& list);

}  // namespace tarvex::policy
