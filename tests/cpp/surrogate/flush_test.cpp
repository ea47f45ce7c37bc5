#include "surrogate/flush.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/engine/partitioned_store.h"
#include "core/runtime/pool.h"
#include "surrogate/graph_oracle.h"

namespace tarvex::surrogate {
namespace {

using S = SymbolicCoeff;

algebra::BasisString<1> key(std::size_t bit) {
  algebra::BasisString<1> k;
  k.set(bit);
  return k;
}

/// A store whose partitions each hold n rows, all with the same (shared) coefficient.
SymbolicStore<1> shared_store(std::size_t partitions, std::size_t rows_wanted, const S& coeff) {
  auto store = SymbolicStore<1>::with_inline_positions(32, partitions, 8);
  for (std::size_t bit = 0; bit < 64 && store.live_terms() < rows_wanted; ++bit) EXPECT_TRUE(store.add(key(bit), coeff).ok());
  return store;
}

std::size_t distinct_roots(const SymbolicStore<1>& store) {
  std::set<const Node*> roots;
  for (const auto& p : store.partitions)
    for (const S& c : p.coeffs) roots.insert(c.node());
  return roots.size();
}

TEST(Flush, SimplificationChunksFollowTheThreadCount) {
  const S x = S::add(S::cos(0, S::constant(1.0)), S::cos(0, S::constant(1.0)));
  runtime::ThreadPool pool(3);
  pool.run([&] {
    // One partition of 10 rows sharing one root: T = 1 is one batch (one rebuilt root), T = 4
    // gives chunks of 3 (four roots), T >= 10 one coefficient per batch.
    for (const auto& [threads, roots] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {4, 4}, {10, 10}, {50, 10}}) {
      auto store = shared_store(1, 10, x);
      ASSERT_EQ(store.live_terms(), 10u);
      simplify(store, threads);
      EXPECT_EQ(distinct_roots(store), roots) << threads;
      for (const S& c : store.partitions[0].coeffs) {
        ASSERT_EQ(c.node()->kind(), NodeKind::Cos);
        EXPECT_EQ(c.node()->first()->value(), 2.0);
      }
    }
    // Several partitions, some of them empty: every row simplified, nothing added or removed.
    auto store = shared_store(5, 3, x);
    simplify(store, 3);
    EXPECT_EQ(store.live_terms(), 3u);
    for (const auto& p : store.partitions) {
      EXPECT_EQ(p.coeffs.size(), p.rows());
      for (const S& c : p.coeffs) EXPECT_TRUE(c.n_monomials() == 1);
    }
  });
}

TEST(Flush, ConcurrentFlushesOfSharedGraphsMatchTheExpansions) {
  // Rows of four partitions share subgraphs, so the workers take and drop references to the same
  // nodes while they simplify and prune.
  std::mt19937_64 rng(61);
  std::vector<S> graphs = test::random_graphs(rng, 200, 3);
  std::erase_if(graphs, [](const S& g) { return g.n_monomials() > 3000; });
  auto store = SymbolicStore<1>::with_inline_positions(32, 4, 8);
  std::vector<std::pair<algebra::BasisString<1>, std::map<test::Run, double>>> want;
  for (std::size_t bit = 0; bit < 64; ++bit) {
    const S& g = graphs[rng() % graphs.size()];
    ASSERT_TRUE(store.add(key(bit), g).ok());
    std::vector<test::Mono> kept;
    for (const test::Mono& m : test::expand(g))
      if (m.freq() <= 4) kept.push_back(m);
    want.emplace_back(key(bit), test::merged(kept));
  }
  graphs.clear();
  runtime::ThreadPool pool(4);
  pool.run([&] {
    simplify(store, 4);
    prune(store, 4u, std::nullopt);
    simplify(store, 2);
    prune(store, std::nullopt, 1e-300);
  });
  for (const auto& [k, monomials] : want) {
    const auto& part = store.partitions[algebra::partition_of(k.hash_value(), 4)];
    const auto row = part.index.find_with_hash(k, k.hash_value());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(test::merged(test::expand(part.coeffs[*row])), monomials);
  }
}

TEST(Flush, PruningAndCountingOverAllPartitions) {
  auto store = SymbolicStore<1>::with_inline_positions(32, 3, 8);
  for (std::size_t bit = 0; bit < 12; ++bit) {
    S c = S::constant(1.0 + static_cast<double>(bit));
    for (std::size_t k = 0; k < bit % 4; ++k) c = S::add(S::cos(0, c), S::constant(0.001));
    ASSERT_TRUE(store.add(key(bit), c).ok());
  }
  ASSERT_TRUE(store.add(key(40), S()).ok());
  u128 before = 0;
  for (const auto& p : store.partitions)
    for (const S& c : p.coeffs) before += c.n_monomials();
  EXPECT_TRUE(count_monomials(store) == before);

  prune(store, std::nullopt, std::nullopt);
  EXPECT_TRUE(count_monomials(store) == before);

  // Frequency 0 keeps one constant monomial per coefficient; a cutoff then drops the 0.001 ones.
  prune(store, clamp_frequency(0), std::nullopt);
  EXPECT_TRUE(count_monomials(store) == 12);
  prune(store, std::nullopt, 0.01);
  EXPECT_TRUE(count_monomials(store) == 3);
  EXPECT_EQ(store.live_terms(), 13u);  // rows are never removed here
}

TEST(Flush, CountsSaturateAndTheFrequencyLimitClamps) {
  auto empty = SymbolicStore<2>::with_inline_positions(64, 4, 8);
  EXPECT_TRUE(count_monomials(empty) == 0);

  S big = S::constant(1.0);
  for (int i = 0; i < 128; ++i) big = S::add(big, big);
  ASSERT_TRUE(big.n_monomials() == kU128Max);
  auto store = SymbolicStore<1>::with_inline_positions(32, 2, 8);
  ASSERT_TRUE(store.add(key(0), big).ok());
  ASSERT_TRUE(store.add(key(1), S::constant(1.0)).ok());
  EXPECT_TRUE(count_monomials(store) == kU128Max);

  EXPECT_EQ(clamp_frequency(std::uint64_t{1} << 40), 0xFFFFFFFFu);
  EXPECT_EQ(clamp_frequency(7), 7u);
  EXPECT_EQ(clamp_frequency(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tarvex::surrogate
