/*
 * Checks that SymbolicCoeff handles build shared graph nodes whose summaries (monomial count,
 * bound, lowest and highest frequency) follow from their children. It also checks that counts
 * saturate at the u128 maximum, and that adding and rotating link existing nodes rather than
 * copying them. Dropping handles must free deep graphs and work across threads. The last test
 * checks that SymbolicStore merges a repeated key into one Add node.
 */
#include "surrogate/symcoeff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/engine/partitioned_store.h"
#include "core/runtime/pool.h"
#include "surrogate/graph_oracle.h"
#include "surrogate/symbolic_store.h"

namespace tarvex::surrogate {
namespace {

using S = SymbolicCoeff;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected node summary; a NaN bound asks for a NaN, which expect_summary tests with isnan since
// NaN never compares equal.
struct Summary {
  u128 n;
  double bound;
  std::uint32_t min_f, max_f;
};

void expect_summary(const S& c, Summary s) {
  ASSERT_TRUE(c);
  EXPECT_TRUE(c.node()->n_monomials() == s.n);
  if (std::isnan(s.bound))
    EXPECT_TRUE(std::isnan(c.node()->bound()));
  else
    EXPECT_EQ(c.node()->bound(), s.bound);
  EXPECT_EQ(c.node()->min_freq(), s.min_f);
  EXPECT_EQ(c.node()->max_freq(), s.max_f);
}

TEST(SymbolicCoeff, NodesCarryTheirSummaryValues) {
  const S a = S::constant(-2.5);
  const S b = S::sin(1, S::cos(0, S::constant(4.0)));
  // A constant's bound is its absolute value; each sin or cos wrap raises both frequencies by one,
  // so b has frequency 2 and keeps bound 4.
  expect_summary(a, {1, 2.5, 0, 0});
  expect_summary(b, {1, 4.0, 2, 2});
  // Add sums the counts (1 + 1 = 2), takes the larger bound (4.0, not 6.5) and spans both
  // children's frequencies, 0 to 2; Scale by −0.5 halves the bound to 2.0.
  expect_summary(S::add(a, b), {2, 4.0, 0, 2});
  expect_summary(S::scale(-0.5, b), {1, 2.0, 2, 2});
  // Wrapping the Add in cos shifts its frequency range 0..2 up to 1..3.
  expect_summary(S::cos(7, S::add(a, b)), {2, 4.0, 1, 3});
  // A NaN bound loses to a number on either side; two NaNs stay NaN.
  expect_summary(S::add(S::constant(kNaN), S::constant(2.0)), {2, 2.0, 0, 0});
  expect_summary(S::add(S::constant(2.0), S::constant(kNaN)), {2, 2.0, 0, 0});
  expect_summary(S::add(S::constant(kNaN), S::constant(kNaN)), {2, kNaN, 0, 0});
  EXPECT_TRUE(S().n_monomials() == 0);
}

TEST(SymbolicCoeff, MonomialCountsSaturate) {
  S x = S::constant(1.0);
  // Each add of x to itself doubles the count, so 127 steps from 1 give 2^127.
  for (int i = 0; i < 127; ++i) x = S::add(x, x);
  EXPECT_TRUE(x.n_monomials() == u128{1} << 127);
  // 2^127 + 2^127 = 2^128 does not fit in u128 and saturates; adding more keeps it there.
  EXPECT_TRUE(S::add(x, x).n_monomials() == kU128Max);
  EXPECT_TRUE(S::add(S::add(x, x), S::constant(1.0)).n_monomials() == kU128Max);
  EXPECT_TRUE(saturating_add(kU128Max - 1, 1) == kU128Max);
  EXPECT_TRUE(saturating_add(kU128Max, kU128Max) == kU128Max);
}

TEST(SymbolicCoeff, AdditionSharesAndKeepsStoredFirst) {
  const S x = S::constant(1.0);
  const S y = S::constant(2.0);

  S stored;
  stored.add_assign(S());
  EXPECT_FALSE(stored);

  stored.add_assign(x);
  EXPECT_EQ(stored.node(), x.node());  // the same node, not a copy

  stored.add_assign(S());
  EXPECT_EQ(stored.node(), x.node());

  // Two live coefficients are joined under an Add whose first child is the stored one.
  stored.add_assign(y);
  ASSERT_EQ(stored.node()->kind(), NodeKind::Add);
  EXPECT_EQ(stored.node()->first(), x.node());
  EXPECT_EQ(stored.node()->second(), y.node());
}

TEST(SymbolicCoeff, FixedRotationAlwaysWrapsBothBranches) {
  for (const double theta : {0.0, 0.7, -2.0}) {
    const S old = S::constant(3.0);
    S c = old;
    // A fixed angle turns c into Scale(cos θ, old) and returns Scale(sin θ, old) for the phase −i,
    // even at θ = 0.
    const S branch = S::apply_rotation(c, GateParam::fixed(theta), algebra::Phase{0.0, -1.0});
    ASSERT_EQ(c.node()->kind(), NodeKind::Scale);
    ASSERT_EQ(branch.node()->kind(), NodeKind::Scale);
    EXPECT_EQ(c.node()->value(), std::cos(theta));
    EXPECT_EQ(branch.node()->value(), std::sin(theta));  // Re(-i · i sin θ)
    EXPECT_EQ(c.node()->first(), old.node());
    EXPECT_EQ(branch.node()->first(), old.node());
    // old is held by its own handle and the two Scale nodes; c now holds its Scale, not old.
    EXPECT_EQ(old.node()->use_count(), 3u);

    S d = old;
    // With phase +i the branch factor is Re(i · i sin θ) = −sin θ.
    EXPECT_EQ(S::apply_rotation(d, GateParam::fixed(theta), algebra::Phase{0.0, 1.0}).node()->value(), -std::sin(theta));
  }
}

TEST(SymbolicCoeff, SymbolicRotationBuildsCosAndSinBranches) {
  const S old = S::sin(2, S::constant(-1.5));
  S c = old;
  // A symbolic parameter makes c Cos(4, old) and returns Sin(4, old), both pointing at the same
  // old node.
  const S bare = S::apply_rotation(c, GateParam::symbolic(4), algebra::Phase{0.0, -1.0});
  ASSERT_EQ(c.node()->kind(), NodeKind::Cos);
  EXPECT_EQ(c.node()->param(), 4u);
  EXPECT_EQ(c.node()->first(), old.node());
  ASSERT_EQ(bare.node()->kind(), NodeKind::Sin);
  EXPECT_EQ(bare.node()->param(), 4u);
  EXPECT_EQ(bare.node()->first(), old.node());
  // Trig wraps keep count 1 and bound 1.5 and raise old's frequency from 1 to 2.
  expect_summary(c, {1, 1.5, 2, 2});
  expect_summary(bare, {1, 1.5, 2, 2});

  S d = old;
  // With phase +i the Sin branch comes back wrapped in Scale(−1); c is still the Cos node.
  const S negated = S::apply_rotation(d, GateParam::symbolic(4), algebra::Phase{0.0, 1.0});
  ASSERT_EQ(negated.node()->kind(), NodeKind::Scale);
  EXPECT_EQ(negated.node()->value(), -1.0);
  EXPECT_EQ(negated.node()->first()->kind(), NodeKind::Sin);
  EXPECT_EQ(d.node()->kind(), NodeKind::Cos);

  // Value check against the rotation formula for the phases the scan passes.
  const std::vector<double> theta = {0.0, 0.0, 0.4, 0.0, 1.1};
  // old reads parameter 2 (0.4) and the rotation reads parameter 4 (1.1), so c is cos(1.1) times
  // old's value and the negated branch −sin(1.1) times it.
  EXPECT_DOUBLE_EQ(test::eval(c, theta), std::cos(1.1) * test::eval(old, theta));
  EXPECT_DOUBLE_EQ(test::eval(negated, theta), -std::sin(1.1) * test::eval(old, theta));
}

TEST(SymbolicCoeff, RotationOfTheZeroCoefficientIsZero) {
  for (const GateParam p : {GateParam::fixed(0.3), GateParam::symbolic(0)}) {
    S c;
    EXPECT_FALSE(S::apply_rotation(c, p, algebra::Phase{0.0, -1.0}));
    EXPECT_FALSE(c);
  }
}

TEST(SymbolicCoeff, ReleasesArbitrarilyDeepGraphsIteratively) {
  // A recursive release would need millions of nested frames here. The test keeps handles to
  // leaves of both graphs: a leaf's count drops only when the node above it is freed, and that
  // node is held only by the one above it, so counts back at 1 mean every node was released.
  const S bottom = S::constant(1.0);
  S chain = bottom;
  // Moving chain into each new node leaves every node held only by the one above it; i = 0 puts a
  // cos node directly over bottom.
  for (int i = 0; i < 1'000'000; ++i) chain = (i % 3 == 0) ? S::cos(1, std::move(chain)) : S::scale(0.5, std::move(chain));
  // Each Add node holds the shared leaf once: its count is the number of live Add nodes plus one.
  const S two = S::constant(2.0);
  S ladder = S::constant(1.0);
  for (int i = 0; i < 500'000; ++i) ladder = S::add(std::move(ladder), two);
  // bottom is held by its handle and the first cos node; two is held by 500,000 Add nodes plus its
  // handle.
  EXPECT_EQ(bottom.node()->use_count(), 2u);
  EXPECT_EQ(two.node()->use_count(), 500'001u);
  chain = S();
  ladder = S();
  EXPECT_EQ(bottom.node()->use_count(), 1u);
  EXPECT_EQ(two.node()->use_count(), 1u);
}

TEST(SymbolicCoeff, HandlesAreSharedSafelyAcrossThreads) {
  const S base = S::add(S::constant(1.0), S::constant(2.0));
  runtime::ThreadPool pool(4);
  pool.for_each(
      4000,
      [&](std::size_t i) {
        // Every task copies the shared base, rotates it symbolically and joins the branch back, so
        // base's count changes from four threads at once.
        S c = base;
        S b = S::apply_rotation(c, GateParam::symbolic(static_cast<std::uint32_t>(i % 5)), algebra::Phase{0.0, -1.0});
        c.add_assign(std::move(b));
        S copy = c;
      },
      1);
  // A count of 1 means every task's copies and the nodes built on base were released.
  EXPECT_EQ(base.node()->use_count(), 1u);
}

TEST(SymbolicStore, AddMergesEqualKeysAsStoredPlusNew) {
  auto store = SymbolicStore<1>::with_inline_positions(4, 2, 8);
  algebra::BasisString<1> k;
  k.set(3);
  const S a = S::constant(1.0);
  const S b = S::constant(2.0);
  ASSERT_TRUE(store.add(k, a).ok());
  ASSERT_TRUE(store.add(k, b).ok());
  EXPECT_EQ(store.live_terms(), 1u);
  const auto& part = store.partitions[algebra::partition_of(k.hash_value(), 2)];
  ASSERT_EQ(part.coeffs.size(), 1u);
  // The merged coefficient is Add(a, b): the stored value first, the new one second.
  const Node* n = part.coeffs[0].node();
  ASSERT_EQ(n->kind(), NodeKind::Add);
  EXPECT_EQ(n->first(), a.node());
  EXPECT_EQ(n->second(), b.node());
}

}  // namespace
}  // namespace tarvex::surrogate
