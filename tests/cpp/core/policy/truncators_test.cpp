/*
 * Checks that resolve_config folds a truncator list into one config in which the last entry of
 * each kind wins, and that an empty entry clears that kind. TruncationPolicySettings must
 * decompose into weight, coefficient and budget parts in that order, dropping non-positive or NaN
 * cutoffs, and should_truncate is checked at its boundaries.
 */
#include "core/policy/truncators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvex::policy {
namespace {

TEST(ResolveConfig, LastOfEachKindWins) {
  struct Case {
    std::vector<Truncator> list;
    std::optional<std::uint32_t> weight;
    std::optional<double> coefficient;
    std::optional<std::uint64_t> min_terms;
    std::optional<std::uint64_t> frequency;
    bool simplify;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {{WeightTruncator{3}, CoefficientTruncator{1e-6}, WeightTruncator{5}}, 5u, 1e-6, std::nullopt, std::nullopt, false},
      // An empty entry of a kind cancels an earlier one.
      {{WeightTruncator{3}, CoefficientTruncator{1e-6}, WeightTruncator{5}, WeightTruncator{}}, std::nullopt, 1e-6, std::nullopt, std::nullopt, false},
      {{TermBudget{10}, FrequencyTruncator{7}, Simplify{true}, Simplify{false}, TermBudget{}},
       std::nullopt, std::nullopt, std::nullopt, 7u, false},
      {{Simplify{false}, Simplify{true}, FrequencyTruncator{7}, FrequencyTruncator{8}}, std::nullopt, std::nullopt, std::nullopt, 8u,
       true},
  };
  // Each case checks all five settings, so a kind that is absent must stay unset.
  for (const Case& k : cases) {
    const TruncationConfig cfg = resolve_config(k.list);
    EXPECT_EQ(cfg.weight, k.weight);
    EXPECT_EQ(cfg.coefficient, k.coefficient);
    EXPECT_EQ(cfg.min_terms, k.min_terms);
    EXPECT_EQ(cfg.frequency, k.frequency);
    EXPECT_EQ(cfg.simplify, k.simplify);
    // Lists with no native truncator leave cfg.native empty.
    EXPECT_FALSE(cfg.native);
  }
}

TEST(TruncationPolicySettings, DecomposesInOrderAndDropsNonPositiveCutoffs) {
  TruncationPolicySettings full{4, 1e-3, 10};
  const std::vector<Truncator> parts = full.decompose();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(std::get<WeightTruncator>(parts[0]).weight, 4u);
  EXPECT_EQ(std::get<CoefficientTruncator>(parts[1]).coefficient, 1e-3);
  EXPECT_EQ(std::get<TermBudget>(parts[2]).min_terms, 10u);

  // Zero, negative and NaN coefficient cutoffs produce no part at all.
  for (double c : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    TruncationPolicySettings p{std::nullopt, c, std::nullopt};
    EXPECT_TRUE(p.decompose().empty()) << c;
  }
}

TEST(TruncationPolicySettings, ShouldTruncate) {
  const TruncationPolicySettings weight_only{2, 0.0, std::nullopt};
  // Weight 3 is above the cutoff of 2 and is truncated; weight 2 is not, and a zero coefficient
  // cutoff does not truncate coefficient 0.
  EXPECT_TRUE(weight_only.should_truncate(3, 1.0));
  EXPECT_FALSE(weight_only.should_truncate(2, 0.0));
  const TruncationPolicySettings coeff_only{std::nullopt, 0.1, 5};
  // A NaN coefficient is not truncated, 0.09 is below 0.1 and is truncated, and a coefficient of
  // exactly 0.1 is kept.
  EXPECT_FALSE(coeff_only.should_truncate(0, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(coeff_only.should_truncate(0, 0.09));
  EXPECT_FALSE(coeff_only.should_truncate(1000, 0.1));
}

}  // namespace
}  // namespace tarvex::policy
