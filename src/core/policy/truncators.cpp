#include "core/policy/truncators.h"

namespace tarvex {

std::vector<Truncator> TruncationPolicySettings::decompose() const {
  std::vector<Truncator> out;
  if (weight_cutoff) out.emplace_back(truncators::Weight{weight_cutoff});
  if (coeff_cutoff > 0.0) out.emplace_back(truncators::Coefficient{coeff_cutoff});
  if (min_terms) out.emplace_back(truncators::TermBudget{min_terms});
  return out;
}

namespace truncators {

TruncationConfig resolve_config(const std::vector<Truncator>& list) {
  TruncationConfig cfg;
  for (const Truncator& t : list) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Frequency>) cfg.frequency = v.frequency;
          else if constexpr (std::is_same_v<T, Coefficient>) cfg.coefficient = v.coefficient;
          else if constexpr (std::is_same_v<T, Weight>) cfg.weight = v.weight;
          else if constexpr (std::is_same_v<T, TermBudget>) cfg.min_terms = v.min_terms;
          else if constexpr (std::is_same_v<T, Simplify>) cfg.simplify = v.enabled;
          else cfg.native = v.inner();
        },
        t);
  }
  return cfg;
}

}  // namespace truncators

}  // namespace tarvex
