/*
 * Turns the all-in-one policy into a list of truncators and flattens any truncator list into one
 * run's settings, visiting entries in list order.
 */
#include "core/policy/truncators.h"

namespace tarvex::policy {

std::vector<Truncator> TruncationPolicySettings::decompose() const {
  std::vector<Truncator> out;
  if (weight_cutoff) out.emplace_back(WeightTruncator{weight_cutoff});
  // A cutoff of zero or below is left out because no magnitude is below it, so it could never drop
  // a term.
  if (coeff_cutoff > 0.0) out.emplace_back(CoefficientTruncator{coeff_cutoff});
  if (min_terms) out.emplace_back(TermBudget{min_terms});
  return out;
}

TruncationConfig resolve_config(const std::vector<Truncator>& list) {
  TruncationConfig cfg;
  for (const Truncator& t : list) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The last else branch takes only the sixth alternative, NativeTruncator; a new
          // alternative would reach it too and must be given its own branch.
          if constexpr (std::is_same_v<T, FrequencyTruncator>) cfg.frequency = v.frequency;
          else if constexpr (std::is_same_v<T, CoefficientTruncator>) cfg.coefficient = v.coefficient;
          else if constexpr (std::is_same_v<T, WeightTruncator>) cfg.weight = v.weight;
          else if constexpr (std::is_same_v<T, TermBudget>) cfg.min_terms = v.min_terms;
          else if constexpr (std::is_same_v<T, Simplify>) cfg.simplify = v.enabled;
          else cfg.native = v.inner();
        },
        t);
  }
  return cfg;
}

}  // namespace tarvex::policy
