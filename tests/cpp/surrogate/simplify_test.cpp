/*
 * Tests simplify_batch, which rewrites symbolic coefficients as canonical sums of ordered monomial
 * chains. Like monomials merge, zero coefficients vanish, and leaves are paired level by level.
 * Shared nodes within a batch are rebuilt once, and a canonical root held only by its slot is
 * kept. Random graphs are checked against their merged expansion, frequency range and numeric
 * value. The tests also check prunes_nothing against actually pruning a rebuild_balanced graph,
 * and compare MonomialList concatenation with merging for disjoint lists.
 */
#include "surrogate/simplify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "surrogate/graph_oracle.h"

namespace tarvex::surrogate {
namespace {

using S = SymbolicCoeff;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

S simplified(S c) {
  // c is the helper's only handle, so when the caller moves in, the slot alone owns the root;
  // ItsOwnRootsStayWhenHeldByTheirSlotAlone relies on this.
  simplify_batch(std::span<S>(&c, 1));
  return c;
}

/// The structure of a chain: kinds and parameters from the outermost node to the Const.
std::vector<std::pair<NodeKind, std::uint32_t>> chain_of(const Node* n) {
  std::vector<std::pair<NodeKind, std::uint32_t>> out;
  // Walks first() down to the null below the Const; Const entries record 0 because param() is read
  // only for the other kinds.
  for (; n != nullptr; n = n->first()) out.emplace_back(n->kind(), n->kind() == NodeKind::Const ? 0 : n->param());
  return out;
}

TEST(Simplify, CancellingAndZeroCoefficientsVanish) {
  EXPECT_FALSE(simplified(S::add(S::constant(1.0), S::constant(-1.0))));
  // Both signed zeros count as zero coefficients and leave an empty result.
  EXPECT_FALSE(simplified(S::constant(0.0)));
  EXPECT_FALSE(simplified(S::constant(-0.0)));
  EXPECT_FALSE(simplified(S::add(S::cos(1, S::constant(2.0)), S::scale(-2.0, S::cos(1, S::constant(1.0))))));
  // NaN is not zero, so it survives as a bare Const.
  const S nan = simplified(S::constant(kNaN));
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan.node()->kind(), NodeKind::Const);
  EXPECT_TRUE(std::isnan(nan.node()->value()));
}

TEST(Simplify, LikeMonomialsMergeIntoOneCanonicalChain) {
  // sin θ3 cos θ1 a + cos θ1 sin θ3 b  ->  Sin(3, Cos(1, Const(a + b)))
  const S c = simplified(S::add(S::sin(3, S::cos(1, S::constant(1.5))), S::cos(1, S::sin(3, S::constant(2.0)))));
  using K = NodeKind;
  // Sin 3 ends up outside Cos 1 whatever order the input used, and the two coefficients add to 1.5
  // + 2.0 = 3.5 in the Const.
  EXPECT_EQ(chain_of(c.node()), (std::vector<std::pair<K, std::uint32_t>>{{K::Sin, 3}, {K::Cos, 1}, {K::Const, 0}}));
  EXPECT_EQ(c.node()->first()->first()->value(), 3.5);

  // Repeated factors are kept: cos² θ2 has a run {2: (2, 0)}; sin before cos of a higher index.
  const S sq = simplified(S::cos(2, S::cos(2, S::constant(4.0))));
  EXPECT_EQ(chain_of(sq.node()), (std::vector<std::pair<K, std::uint32_t>>{{K::Cos, 2}, {K::Cos, 2}, {K::Const, 0}}));
  // Factors are ordered by descending parameter, with Sin outside Cos for the same parameter,
  // which gives Sin5 Cos5 Sin0 Cos0.
  const S order = simplified(S::cos(0, S::sin(5, S::cos(5, S::sin(0, S::constant(1.0))))));
  EXPECT_EQ(chain_of(order.node()),
            (std::vector<std::pair<K, std::uint32_t>>{{K::Sin, 5}, {K::Cos, 5}, {K::Sin, 0}, {K::Cos, 0}, {K::Const, 0}}));

  // No trigonometric identity: cos² + sin² stays two monomials.
  const S pyth = simplified(S::add(S::cos(0, S::cos(0, S::constant(1.0))), S::sin(0, S::sin(0, S::constant(1.0)))));
  EXPECT_TRUE(pyth.n_monomials() == 2);
}

TEST(Simplify, LeavesArePairedLevelByLevel) {
  S sum = S::constant(1.0);
  // Builds a left-deep chain Add(...Add(Add(1, cos θ0·2), cos θ1·3)..., cos θ3·5) of five leaves.
  for (std::uint32_t p = 0; p < 4; ++p) sum = S::add(std::move(sum), S::cos(p, S::constant(2.0 + p)));
  const S c = simplified(sum);
  // Add(Add(Add(L0, L1), Add(L2, L3)), L4), leaves in first-occurrence order.
  const Node* r = c.node();
  ASSERT_EQ(r->kind(), NodeKind::Add);
  EXPECT_EQ(r->second()->kind(), NodeKind::Cos);
  EXPECT_EQ(r->second()->param(), 3u);
  const Node* left = r->first();
  ASSERT_EQ(left->kind(), NodeKind::Add);
  ASSERT_EQ(left->first()->kind(), NodeKind::Add);
  ASSERT_EQ(left->second()->kind(), NodeKind::Add);
  EXPECT_EQ(left->first()->first()->kind(), NodeKind::Const);
  EXPECT_EQ(left->first()->second()->param(), 0u);
  EXPECT_EQ(left->second()->first()->param(), 1u);
  EXPECT_EQ(left->second()->second()->param(), 2u);
  // The five distinct monomials are one constant of frequency 0 and four of frequency 1, so the
  // minimum is 0 and the maximum is 1.
  EXPECT_TRUE(c.n_monomials() == 5);
  EXPECT_EQ(c.node()->min_freq(), 0u);
  EXPECT_EQ(c.node()->max_freq(), 1u);

  // One monomial is its bare chain.
  EXPECT_EQ(simplified(S::scale(3.0, S::sin(1, S::constant(2.0)))).node()->kind(), NodeKind::Sin);
}

TEST(Simplify, SharingWithinABatch) {
  const S x = S::add(S::cos(0, S::constant(1.0)), S::constant(2.0));
  // The same node twice under one Add doubles it.
  const S doubled = simplified(S::add(x, x));
  EXPECT_EQ(test::merged(test::expand(doubled)), test::merged(test::expand(S::scale(2.0, x))));

  // Equal roots get one rebuilt node; a root inside another root is expanded once and stays
  // correct for both; a canonical coefficient is rebuilt anyway.
  const S canonical = S::sin(1, S::constant(5.0));
  // Slots 0 and 2 hold the same root, slot 1 contains x inside an Add, slot 3 is empty and slot 4
  // is a hand-built chain.
  std::vector<S> batch = {x, S::add(x, S::constant(1.0)), x, S(), canonical};
  const std::vector<S> before = batch;
  simplify_batch(batch);
  EXPECT_EQ(batch[0].node(), batch[2].node());
  EXPECT_NE(batch[0].node(), x.node());
  EXPECT_FALSE(batch[3]);
  // The hand-built chain carries no canonical flag, so it is rebuilt even though its shape is
  // already canonical.
  EXPECT_NE(batch[4].node(), canonical.node());
  for (std::size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ(test::merged(test::expand(batch[i])), test::merged(test::expand(before[i]))) << i;
}

/// Same kinds, values (bit for bit), parameters and operand structure.
bool same_graph(const Node* a, const Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // Only Const and Scale carry a value and only Cos and Sin carry a parameter, so other kinds skip
  // those checks; values compare bitwise so that -0.0 and NaN payloads are told apart.
  const bool same_value = a->kind() != NodeKind::Const && a->kind() != NodeKind::Scale
                              ? true
                              : std::bit_cast<std::uint64_t>(a->value()) == std::bit_cast<std::uint64_t>(b->value());
  const bool same_param = a->kind() != NodeKind::Cos && a->kind() != NodeKind::Sin ? true : a->param() == b->param();
  return a->kind() == b->kind() && same_value && same_param && a->disjoint() == b->disjoint() &&
         same_graph(a->first(), b->first()) && same_graph(a->second(), b->second());
}

TEST(Simplify, ItsOwnRootsStayWhenHeldByTheirSlotAlone) {
  std::mt19937_64 rng(5);
  int kept = 0;
  for (S& g : test::random_graphs(rng, 30, 3)) {
    // Graphs above 2000 monomials are skipped to bound the expansion work.
    if (g.n_monomials() > 2000) continue;
    S c = simplified(std::move(g));
    if (!c) continue;
    // Every non-empty simplify result comes out flagged canonical.
    EXPECT_TRUE(c.node()->canonical());
    const Node* root = c.node();
    // Held by its slot alone: rebuilding it would give the same graph, so it stays.
    c = simplified(std::move(c));
    EXPECT_EQ(c.node(), root);
    ++kept;
    // Held elsewhere too: rebuilt as a separate copy of the same graph.
    const S other = c;
    std::vector<S> batch = {c};
    simplify_batch(batch);
    EXPECT_NE(batch[0].node(), root);
    EXPECT_TRUE(same_graph(batch[0].node(), root));
  }
  EXPECT_GT(kept, 10);
  // A graph built by hand in canonical shape is not known to be canonical: rebuilt.
  const S by_hand = S::sin(1, S::constant(5.0));
  EXPECT_NE(simplified(by_hand).node(), by_hand.node());
}

TEST(Simplify, ConcatenationIsTheMergeOfDisjointLists) {
  constexpr double kDenormal = std::numeric_limits<double>::denorm_min();
  MonomialList a, b;
  // The coefficients -0.0, NaN, denorm_min and 1e300 check that concatenation keeps values bit for
  // bit; no run of a equals a run of b, so merging has nothing to combine.
  a.push({}, -0.0);
  a.push(std::vector<Factor>{{1, 1, 0}}, 2.5);
  a.push(std::vector<Factor>{{0, 2, 1}, {3, 0, 1}}, kNaN);
  b.push(std::vector<Factor>{{1, 0, 1}}, -kDenormal);
  b.push(std::vector<Factor>{{0, 2, 1}}, 1e300);
  const MonomialList m = MonomialList::merged(a, b);
  const MonomialList c = MonomialList::concatenated(a, b);
  ASSERT_EQ(c.size(), m.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(c.run(i), m.run(i))) << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(c.coeff(i)), std::bit_cast<std::uint64_t>(m.coeff(i))) << i;
  }
}

TEST(Simplify, PrunesNothingForeseesThePruningOfTheRebuiltGraph) {
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> exp(0, 3), count(1, 12);
  const double cutoff = 1e-3;
  // Values one ulp on either side of the cutoff, its negative, NaN and zero probe the magnitude
  // boundary exactly.
  const double near[] = {cutoff, std::nextafter(cutoff, 0.0), std::nextafter(cutoff, 1.0), 0.5, 2e-5, -cutoff,
                         -4e-4,  kNaN,                        0.0};
  int whole = 0, cut = 0;
  for (int round = 0; round < 400; ++round) {
    MonomialList list;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      // Distinct runs: parameter i carries the monomial's own factor.
      std::vector<Factor> run = {{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(exp(rng)), 1}};
      list.push(run, near[rng() % std::size(near)]);
    }
    for (const std::optional<std::uint32_t> max_freq : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3}}) {
      for (const std::optional<double> c : {std::optional<double>{}, std::optional<double>{cutoff}}) {
        const PruneLimits limits = PruneLimits::of(max_freq, c);
        // Without either limit there is nothing to prune, so that combination is skipped.
        if (!limits.active()) continue;
        S g = rebuild_balanced(list);
        const Node* root = g.node();
        g.prune(max_freq, c);
        // An unchanged root pointer is taken to mean that pruning cut nothing.
        const bool unchanged = g.node() == root;
        EXPECT_EQ(prunes_nothing(list, limits), unchanged) << round;
        (unchanged ? whole : cut)++;
      }
    }
  }
  // Both outcomes must occur often enough for the agreement to be meaningful.
  EXPECT_GT(whole, 50);
  EXPECT_GT(cut, 50);
}

TEST(Simplify, AgreesWithTheMergedExpansionOnRandomGraphs) {
  std::mt19937_64 rng(21);
  int checked = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<S> graphs = test::random_graphs(rng, 40, 3);
    // Graphs above 4000 monomials are dropped before simplifying, which keeps the oracle
    // expansions small.
    std::erase_if(graphs, [](const S& g) { return g.n_monomials() > 4000; });
    const std::vector<S> before = graphs;
    simplify_batch(graphs);
    const auto theta = test::random_angles(rng, 3);
    for (std::size_t i = 0; i < graphs.size(); ++i) {
      const auto want = test::merged(test::expand(before[i]));
      const auto got = test::expand(graphs[i]);
      ASSERT_EQ(test::merged(got), want);
      // Raw and merged expansions of equal size mean that no two monomials in the rebuilt graph
      // share a run.
      ASSERT_EQ(got.size(), want.size()) << "a rebuilt coefficient has no like monomials left";
      EXPECT_TRUE(graphs[i].n_monomials() == want.size());
      if (!want.empty()) {
        // lo starts at the largest uint32 and hi at 0, so the first monomial sets both.
        std::uint32_t lo = ~0u, hi = 0;
        for (const auto& m : got) lo = std::min(lo, m.freq()), hi = std::max(hi, m.freq());
        EXPECT_EQ(graphs[i].node()->min_freq(), lo);
        EXPECT_EQ(graphs[i].node()->max_freq(), hi);
      }
      // Values are compared within a tolerance relative to the original's magnitude, since merging
      // reorders floating-point additions.
      EXPECT_NEAR(test::eval(graphs[i], theta), test::eval(before[i], theta), 1e-9 * (1 + std::fabs(test::eval(before[i], theta))));
      ++checked;
    }
  }
  EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace tarvex::surrogate
