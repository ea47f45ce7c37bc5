#include "surrogate/prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "surrogate/graph_oracle.h"

namespace tarvex::surrogate {
namespace {

using S = SymbolicCoeff;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/// Monomials as comparable (run, coefficient) pairs, sorted.
std::vector<std::pair<test::Run, double>> sorted_monomials(const std::vector<test::Mono>& ms) {
  std::vector<std::pair<test::Run, double>> out;
  for (const auto& m : ms) out.emplace_back(m.run, m.coeff);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Prune, WithoutLimitsNothingIsTouched) {
  const S x = S::cos(0, S::constant(1e-9));
  for (const auto& [f, c] : std::vector<std::pair<std::optional<std::uint32_t>, std::optional<double>>>{
           {std::nullopt, std::nullopt}, {std::nullopt, 0.0}, {std::nullopt, -1.0}, {std::nullopt, kNaN}, {5u, std::nullopt}}) {
    S y = x;
    y.prune(f, c);
    EXPECT_EQ(y.node(), x.node());
  }
  S empty;
  empty.prune(0u, 1.0);
  EXPECT_FALSE(empty);
}

TEST(Prune, FrequencyLimitKeepsExactlyTheLowFrequencyMonomials) {
  std::mt19937_64 rng(11);
  int checked = 0;
  for (int round = 0; round < 40; ++round) {
    const auto graphs = test::random_graphs(rng, 30, 3);
    for (const S& g : graphs) {
      if (g.n_monomials() > 5000) continue;
      const auto all = test::expand(g);
      for (const std::uint32_t limit : {0u, 1u, 2u, 3u, 6u}) {
        S p = g;
        p.prune(limit, std::nullopt);
        std::vector<test::Mono> want;
        for (const auto& m : all)
          if (m.freq() <= limit) want.push_back(m);
        ASSERT_EQ(sorted_monomials(test::expand(p)), sorted_monomials(want));
        if (g.node()->max_freq() <= limit) {
          EXPECT_EQ(p.node(), g.node());
        }
        if (p) {
          EXPECT_TRUE(p.n_monomials() == want.size());
          EXPECT_LE(p.node()->max_freq(), limit);
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(Prune, MagnitudeCutoffDropsOnlySmallMonomials) {
  // Whole subgraphs go only when every monomial below is smaller than the cutoff; whatever
  // survives is a sub-multiset of the original expansion.
  std::mt19937_64 rng(12);
  for (int round = 0; round < 40; ++round) {
    const auto graphs = test::random_graphs(rng, 30, 3);
    for (const S& g : graphs) {
      if (g.n_monomials() > 5000) continue;
      const auto all = sorted_monomials(test::expand(g));
      for (const double cutoff : {0.2, 0.6, 1.0, 3.0}) {
        for (const std::optional<std::uint32_t> limit : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
          S p = g;
          p.prune(limit, cutoff);
          const auto kept = sorted_monomials(test::expand(p));
          std::vector<std::pair<test::Run, double>> dropped;
          std::set_difference(all.begin(), all.end(), kept.begin(), kept.end(), std::back_inserter(dropped));
          ASSERT_EQ(all.size(), kept.size() + dropped.size()) << "kept monomials must come from the original";
          std::uint32_t f = 0;
          for (const auto& [run, c] : dropped) {
            f = 0;
            for (const auto& [q, e] : run) f += e.first + e.second;
            EXPECT_TRUE(std::fabs(c) < cutoff || (limit && f > *limit));
          }
          for (const auto& [run, c] : kept) {
            f = 0;
            for (const auto& [q, e] : run) f += e.first + e.second;
            if (limit) {
              EXPECT_LE(f, *limit);
            }
          }
        }
      }
    }
  }
}

TEST(Prune, EdgesOfTheTwoTests) {
  // Frequency: F + min_freq equal to the limit is not cut.
  S at_limit = S::sin(1, S::cos(0, S::constant(1.0)));
  at_limit.prune(2u, std::nullopt);
  EXPECT_TRUE(at_limit);
  S over = at_limit;
  over.prune(1u, std::nullopt);
  EXPECT_FALSE(over);

  // Magnitude: log2(bound) + E equal to log2(cutoff) is kept, only strictly smaller is cut.
  S equal = S::scale(0.5, S::constant(1.0));
  equal.prune(std::nullopt, 0.5);
  EXPECT_TRUE(equal);
  S smaller = S::constant(0.25);
  smaller.prune(std::nullopt, 0.5);
  EXPECT_FALSE(smaller);

  // A zero factor has bound 0: cut with its subgraph under any positive cutoff.
  S zero = S::add(S::scale(0.0, S::constant(5.0)), S::constant(1.0));
  zero.prune(std::nullopt, 1e-300);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero.node()->kind(), NodeKind::Const);
  EXPECT_EQ(zero.node()->value(), 1.0);

  // NaN is never cut; an infinite cutoff removes everything finite.
  S nan = S::cos(3, S::constant(kNaN));
  const Node* nan_node = nan.node();
  nan.prune(std::nullopt, kInf);
  EXPECT_EQ(nan.node(), nan_node);
  S finite = S::cos(0, S::add(S::constant(1e300), S::constant(-3.0)));
  finite.prune(std::nullopt, kInf);
  EXPECT_FALSE(finite);

  // Limit 0 keeps only the monomials without factors; Add collapses to the surviving side.
  const S c = S::constant(2.0);
  S mixed = S::add(S::cos(0, S::constant(1.0)), c);
  mixed.prune(0u, std::nullopt);
  EXPECT_EQ(mixed.node(), c.node());
}

TEST(Prune, SharedNodesArePrunedOncePerPath) {
  // X has a monomial of frequency 1 and one of frequency 0.
  const S cb = S::constant(3.0);
  const S x = S::scale(2.0, S::add(S::cos(5, S::constant(1.0)), cb));

  // Under two Cos parents (path frequency 1 each) X is decided once and rebuilt once.
  S two = S::add(S::cos(0, x), S::cos(1, x));
  two.prune(1u, std::nullopt);
  ASSERT_EQ(two.node()->kind(), NodeKind::Add);
  const Node* r1 = two.node()->first()->first();
  const Node* r2 = two.node()->second()->first();
  EXPECT_EQ(r1, r2);
  EXPECT_NE(r1, x.node());
  EXPECT_EQ(r1->kind(), NodeKind::Scale);
  EXPECT_EQ(r1->first(), cb.node());

  // Directly under the root X can keep everything; under a Cos it cannot.
  S mixed = S::add(S::cos(0, x), x);
  mixed.prune(1u, std::nullopt);
  EXPECT_EQ(mixed.node()->second(), x.node());
  EXPECT_NE(mixed.node()->first()->first(), x.node());

  // A node that is the second child of an Add and also lies inside the first child.
  S nested = S::add(S::add(S::cos(2, S::constant(1.0)), x), x);
  nested.prune(0u, std::nullopt);
  ASSERT_TRUE(nested);
  EXPECT_EQ(test::eval(nested, {0, 0, 0, 0, 0, 0}), 12.0);
}

TEST(Prune, ASettledResultIsItsOwnPruning) {
  std::mt19937_64 rng(17);
  PruneScratch scratch;
  int settled = 0, unsettled = 0;
  for (int round = 0; round < 40; ++round) {
    for (S g : test::random_graphs(rng, 30, 3)) {
      for (const auto& [f, c] : std::vector<std::pair<std::optional<std::uint32_t>, std::optional<double>>>{
               {2u, std::nullopt}, {std::nullopt, 0.3}, {3u, 0.05}}) {
        S once = g;
        once.prune(f, c, scratch);
        if (!scratch.settled) {
          ++unsettled;
          continue;
        }
        ++settled;
        S twice = once;
        twice.prune(f, c, scratch);
        EXPECT_EQ(twice.node(), once.node());
        EXPECT_TRUE(scratch.settled);
      }
    }
  }
  EXPECT_GT(settled, 100);
  EXPECT_GT(unsettled, 10);

  // A Scale of 0.75 under a cutoff: the path's ⌈log2⌉ keeps the small Const, but the rebuilt
  // Scale's own bound falls below the cutoff, so a second pruning cuts it. A factor of -1 rounds
  // nothing.
  for (const double factor : {0.75, -1.0}) {
    S x = S::scale(factor, S::add(S::constant(1e-5), S::cos(0, S::constant(1.0))));
    x.prune(0u, 1e-5, scratch);
    ASSERT_TRUE(x);
    EXPECT_EQ(scratch.settled, factor == -1.0);
    const Node* once = x.node();
    x.prune(0u, 1e-5, scratch);
    EXPECT_EQ(x.node() == once, factor == -1.0);
  }
}

TEST(Prune, CeilLog2Saturates) {
  EXPECT_EQ(ceil_log2_magnitude(0.0), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ceil_log2_magnitude(kInf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(ceil_log2_magnitude(kNaN), 0);
  EXPECT_EQ(ceil_log2_magnitude(-3.0), 2);
  EXPECT_EQ(ceil_log2_magnitude(0.5), -1);
}

}  // namespace
}  // namespace tarvex::surrogate
