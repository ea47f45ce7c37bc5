#include "core/engine/partitioned_store.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>

#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/errors.h"
#include "core/runtime/pool.h"
#include "core/engine/engine_oracle.h"

namespace tarvex::engine {

namespace {

using test::PauliAlgebra;
using Store1 = PartitionedStore<double, 1>;
using Store1f = PartitionedStore<float, 1>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <std::size_t W>
algebra::BasisString<W> key_of(std::initializer_list<std::size_t> bits) {
  algebra::BasisString<W> k;
  for (std::size_t b : bits) k.set(b);
  return k;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(PartitionedStore, ConstructionGivesAtLeastOnePartitionAndSquareMatrices) {
  auto none = Store1::with_inline_positions(5, 0, 0);
  ASSERT_EQ(none.n_partitions(), 1u);
  EXPECT_EQ(none.partitions[0].index.max_inline(), 1u);
  EXPECT_EQ(none.outboxes.size(), 1u);
  EXPECT_TRUE(none.clifford_frame.identity);
  EXPECT_TRUE(none.clifford_batching);
  // Every key lands in the only partition.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(none.add(test::random_key<1>(rng, 5), 1.0).ok());
  EXPECT_EQ(none.live_terms(), none.partitions[0].rows());

  auto four = Store1::with_inline_positions(5, 4, 40);
  ASSERT_EQ(four.n_partitions(), 4u);
  EXPECT_EQ(four.outboxes.size(), 4u);
  EXPECT_EQ(four.claim_outboxes.size(), 4u);
  for (const auto& p : four.partitions) {
    EXPECT_EQ(p.index.max_inline(), 32u);
    EXPECT_EQ(p.n_units, 5u);
  }
}

TEST(PartitionedStore, MatricesThatCannotBeAllocatedAreAMemoryError) {
  // 2^32 squared buffers cannot even be counted in a size_t: refused before allocating.
  using Matrix = Outboxes<double, 1>;
  EXPECT_THROW(Matrix(std::size_t{1} << 32), std::bad_alloc);
}

TEST(PartitionedStore, InlinePositionRules) {
  struct Case {
    std::uint64_t units;
    std::optional<std::uint32_t> weight;
    std::size_t expected;
  };
  const Case numerical[] = {{5, std::nullopt, 10}, {100, std::nullopt, 24}, {0, std::nullopt, 0},
                            {12, std::nullopt, 24}, {9, 0, 1},               {9, 3, 6},
                            {9, 16, 32},            {9, 4000000000u, 32}};
  for (const Case& c : numerical)
    EXPECT_EQ(numerical_inline_positions(c.units, c.weight), c.expected) << c.units;
  const std::pair<std::uint64_t, std::size_t> surrogate[] = {{0, 2}, {1, 2}, {3, 6}, {50, 24}};
  for (const auto& [units, expected] : surrogate) EXPECT_EQ(surrogate_inline_positions(units), expected) << units;
}

TEST(PartitionedStore, KeysLiveInThePartitionTheirHashNames) {
  std::mt19937_64 rng(2);
  auto s = Store1::with_inline_positions(8, 3, 16);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.add(test::random_key<1>(rng, 8), 0.5).ok());
  for (std::size_t p = 0; p < 3; ++p) {
    const auto& part = s.partitions[p];
    for (std::uint32_t r = 0; r < part.rows(); ++r)
      EXPECT_EQ(algebra::partition_of(part.index.row(r).hash_value(), 3), p);
  }
}

TEST(PartitionedStore, LoadingMergesInInputOrderAndTestsTheStoredValue) {
  const auto k = key_of<1>({1});
  // (1e8 + 1) - 1e8 is 0 in 32 bits but 1 in 64 bits: the merge is in the store's precision.
  const std::pair<algebra::BasisString<1>, double> dup[] = {{k, 1e8}, {k, 1.0}, {k, -1e8}};
  EmitCutoff none;
  auto f = Store1f::with_inline_positions(4, 2, 8);
  ASSERT_TRUE(f.load_initial<pauli::PauliAlgebra>(dup, none).ok());
  auto d = Store1::with_inline_positions(4, 2, 8);
  ASSERT_TRUE(d.load_initial<pauli::PauliAlgebra>(dup, none).ok());
  EXPECT_EQ(f.live_terms(), 1u);
  EXPECT_EQ(test::readout<pauli::PauliAlgebra>(f).at(k), 0.0f);
  EXPECT_EQ(test::readout<pauli::PauliAlgebra>(d).at(k), 1.0);

  // Zero and NaN are loaded without a criterion and refused by any coefficient cutoff.
  const std::pair<algebra::BasisString<1>, double> odd[] = {{key_of<1>({0}), 0.0}, {key_of<1>({2}), kNaN}, {key_of<1>({4}), 0.5}};
  auto all = Store1::with_inline_positions(4, 1, 8);
  ASSERT_TRUE(all.load_initial<pauli::PauliAlgebra>(odd, none).ok());
  EXPECT_EQ(all.live_terms(), 3u);
  EmitCutoff zero_cut;
  zero_cut.coeff_cutoff = 0.0;
  auto cut = Store1::with_inline_positions(4, 1, 8);
  ASSERT_TRUE(cut.load_initial<pauli::PauliAlgebra>(odd, zero_cut).ok());
  EXPECT_EQ(cut.live_terms(), 2u);  // 0.0 passes a cutoff of 0.0; NaN does not

  // A value just above the cutoff whose nearest float lies below it is skipped by a 32-bit run.
  EmitCutoff tiny;
  tiny.coeff_cutoff = 1e-8;
  const std::pair<algebra::BasisString<1>, double> edge[] = {{key_of<1>({3}), 1.0000000001e-8}};
  ASSERT_LT(static_cast<double>(static_cast<float>(edge[0].second)), 1e-8);
  auto f2 = Store1f::with_inline_positions(4, 1, 8);
  ASSERT_TRUE(f2.load_initial<pauli::PauliAlgebra>(edge, tiny).ok());
  auto d2 = Store1::with_inline_positions(4, 1, 8);
  ASSERT_TRUE(d2.load_initial<pauli::PauliAlgebra>(edge, tiny).ok());
  EXPECT_EQ(f2.live_terms(), 0u);
  EXPECT_EQ(d2.live_terms(), 1u);

  // Weight cutoff at loading: weight equal passes, one more is refused.
  EmitCutoff weight;
  weight.weight_cutoff = 1;
  const std::pair<algebra::BasisString<1>, double> ws[] = {{key_of<1>({}), 1.0}, {key_of<1>({0, 1}), 1.0}, {key_of<1>({0, 2}), 1.0}};
  auto wstore = Store1::with_inline_positions(4, 1, 8);
  ASSERT_TRUE(wstore.load_initial<pauli::PauliAlgebra>(ws, weight).ok());
  const auto m = test::readout<pauli::PauliAlgebra>(wstore);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.count(key_of<1>({0, 2})), 0u);
}

TEST(PartitionedStore, CeilingRefusesNewKeysButStillMerges) {
  auto s = Store1::with_inline_positions(6, 1, 4);
  const std::pair<algebra::BasisString<1>, double> terms[] = {
      {key_of<1>({0}), 1.0}, {key_of<1>({2}), 1.0}, {key_of<1>({4}), 1.0}, {key_of<1>({6}), 1.0}, {key_of<1>({8}), 1.0}};
  storage::ScopedRowCeiling ceiling(3);
  const RowCount r = s.load_initial<pauli::PauliAlgebra>(terms, EmitCutoff{});
  EXPECT_TRUE(r.ceiling);
  EXPECT_THROW(r.check(), TermIndexCeilingReached);
  EXPECT_EQ(s.live_terms(), 3u);  // earlier terms stay; the failing one left no trace
  EXPECT_EQ(s.partitions[0].coeffs.size(), 3u);
  EXPECT_TRUE(s.add(key_of<1>({8}), 1.0).ceiling);
  ASSERT_TRUE(s.add(key_of<1>({2}), 0.5).ok());
  EXPECT_EQ(test::readout<pauli::PauliAlgebra>(s).at(key_of<1>({2})), 1.5);
  try {
    r.check();
  } catch (const TermIndexCeilingReached& e) {
    EXPECT_STREQ(e.what(), "operator index reached the TermIndex ceiling (~2^32 terms in one partition)");
  }
}

/// A W = 2 store of `rows` keys on inline hint k >= 2, `overflow` of which hold more than k bits.
PartitionedStore<double, 2> overflowing_store(std::size_t k, std::size_t rows, std::size_t overflow,
                                                              std::size_t partitions) {
  auto s = PartitionedStore<double, 2>::with_inline_positions(64, partitions, k);
  std::size_t a = 64, b = 65;
  for (std::size_t i = 0; i < rows; ++i) {
    algebra::BasisString<2> key;
    key.set(a);  // a distinct pair of bits in word 1 for every key
    key.set(b);
    if (++b == 128) b = ++a + 1;
    if (i < overflow)
      for (std::size_t b = 0; b <= k; ++b) key.set(b);  // k + 1 bits in word 0: overflows
    EXPECT_TRUE(s.add(key, static_cast<double>(i)).ok());
  }
  return s;
}

TEST(PartitionedStore, WideningDoublesInlinePositionsFromAFifthOfOverflowRows) {
  struct Case {
    std::size_t k, rows, overflow, expected_k;
  };
  // 199 of 1000 is 19.9 %: nothing; exactly 20 % widens; 24 widens to 32; 32 never widens.
  const Case cases[] = {{2, 1000, 199, 2}, {2, 1000, 200, 4}, {24, 10, 2, 32}, {32, 10, 10, 32}, {2, 0, 0, 2}};
  for (const Case& c : cases) {
    auto s = overflowing_store(c.k, c.rows, c.overflow, 3);
    const auto before = test::readout<pauli::PauliAlgebra>(s);
    std::vector<std::vector<algebra::BasisString<2>>> keys;
    for (const auto& p : s.partitions) {
      keys.emplace_back();
      for (std::uint32_t r = 0; r < p.rows(); ++r) keys.back().push_back(p.index.row(r));
    }
    for (auto& p : s.partitions) p.reset_pending();
    s.widen_inline_positions();
    for (std::size_t i = 0; i < s.n_partitions(); ++i) {
      const auto& p = s.partitions[i];
      EXPECT_EQ(p.index.max_inline(), c.expected_k) << c.k << " " << c.overflow;
      for (std::uint32_t r = 0; r < p.rows(); ++r) EXPECT_EQ(p.index.row(r), keys[i][r]);  // ids kept
      if (c.expected_k != c.k) {
        EXPECT_TRUE(p.pending_slot.empty());
        EXPECT_EQ(p.inverted.synced(), 0u);
      }
    }
    EXPECT_EQ(test::readout<pauli::PauliAlgebra>(s), before);
  }
}

TEST(PartitionedStore, ExpectationMatchesDenseAndIsBitIdenticalPerPartitionCount) {
  constexpr std::size_t n = 4;
  std::mt19937_64 rng(3);
  for (std::size_t parts : {1u, 2u, 3u}) {
    runtime::ThreadPool pool(parts);
    auto s = Store1::with_inline_positions(n, parts, 8);
    ASSERT_TRUE(s.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 60, n), EmitCutoff{}).ok());
    const test::Dense dense = test::dense_of(test::readout<pauli::PauliAlgebra>(s), n);
    for (std::uint64_t state = 0; state < (1u << n); ++state) {
      const std::uint64_t words[] = {state, 0xFFFF0000ull};  // extra words and bits are ignored
      const double e = pool.run([&] { return s.expectation<pauli::PauliAlgebra>(std::span(words, 1)); });
      EXPECT_NEAR(e, test::dense_expectation(dense, n, state), 1e-12);
      const double again = pool.run([&] { return s.expectation<pauli::PauliAlgebra>(std::span(words, 1)); });
      EXPECT_TRUE(same_bits(e, again));
    }
    // None is the zero state; 20 evaluations give one value bit for bit.
    const double zero = pool.run([&] { return s.expectation<pauli::PauliAlgebra>({}); });
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t w0[] = {0};
      EXPECT_TRUE(same_bits(zero, pool.run([&] { return s.expectation<pauli::PauliAlgebra>(w0); })));
    }
    // With the inverted indexes up to date, rows with an X or Y are known without decoding
    // them: the same value, bit for bit.
    std::vector<double> decoded;
    for (std::uint64_t state = 0; state < (1u << n); ++state)
      decoded.push_back(pool.run([&] { return s.expectation<pauli::PauliAlgebra>(std::span(&state, 1)); }));
    for (auto& p : s.partitions) p.inverted.sync_to(p.index);
    for (std::uint64_t state = 0; state < (1u << n); ++state)
      EXPECT_TRUE(same_bits(decoded[state], pool.run([&] { return s.expectation<pauli::PauliAlgebra>(std::span(&state, 1)); })))
          << state;
  }
}

TEST(PartitionedStore, ExpectationEdgeCases) {
  auto empty = Store1::with_inline_positions(3, 2, 4);
  const double e = empty.expectation<pauli::PauliAlgebra>({});
  EXPECT_EQ(e, 0.0);
  EXPECT_TRUE(std::signbit(e));

  // An X term contributes 0, but its NaN coefficient still poisons the result.
  // An X term contributes 0, but its NaN coefficient still poisons the result, and an X term
  // alone gives the zero of its coefficient's sign; the same with the rows' X bits read from
  // the inverted index.
  for (const bool indexed : {false, true}) {
    auto nan = Store1::with_inline_positions(3, 2, 4);
    ASSERT_TRUE(nan.add(key_of<1>({}), 2.0).ok());
    ASSERT_TRUE(nan.add(key_of<1>({0}), kNaN).ok());
    auto signed_zero = Store1::with_inline_positions(3, 1, 4);
    ASSERT_TRUE(signed_zero.add(key_of<1>({0}), -1.0).ok());
    if (indexed) {
      for (auto& p : nan.partitions) p.inverted.sync_to(p.index);
      for (auto& p : signed_zero.partitions) p.inverted.sync_to(p.index);
    }
    EXPECT_TRUE(std::isnan(nan.expectation<pauli::PauliAlgebra>({})));
    const double z = signed_zero.expectation<pauli::PauliAlgebra>({});
    EXPECT_EQ(z, 0.0);
    EXPECT_TRUE(std::signbit(z));
  }

  // 32-bit coefficients read like the same rows holding the widened values.
  std::mt19937_64 rng(4);
  const auto terms = test::random_terms<1>(rng, 40, 5);
  auto f = Store1f::with_inline_positions(5, 3, 8);
  ASSERT_TRUE(f.load_initial<pauli::PauliAlgebra>(terms, EmitCutoff{}).ok());
  std::vector<std::pair<algebra::BasisString<1>, double>> widened;
  f.iter<pauli::PauliAlgebra>([&](const ReadoutTerm<float, 1>& t) { widened.emplace_back(t.key, t.coeff); });
  auto d = Store1::with_inline_positions(5, 3, 8);
  ASSERT_TRUE(d.load_initial<pauli::PauliAlgebra>(widened, EmitCutoff{}).ok());
  const std::uint64_t state[] = {0b10110};
  EXPECT_TRUE(same_bits(f.expectation<pauli::PauliAlgebra>(state), d.expectation<pauli::PauliAlgebra>(state)));
}

TEST(PartitionedStore, ReadOutGoesThroughTheFrame) {
  // Frame of a quarter turn about X on qubit 0: Z -> +Y and Y -> -Z.
  auto s = Store1::with_inline_positions(1, 1, 2);
  const auto z = key_of<1>({1}), y = key_of<1>({0, 1});
  ASSERT_TRUE(s.add(z, 0.5).ok());
  ASSERT_TRUE(s.add(y, 0.25).ok());
  s.clifford_frame.compose<pauli::PauliAlgebra>(algebra::CliffordTableau<1>::from_rotation<pauli::PauliAlgebra>(1, key_of<1>({0}), M_PI / 2));
  ASSERT_FALSE(s.clifford_frame.identity);
  std::vector<ReadoutTerm<double, 1>> seen;
  s.iter<pauli::PauliAlgebra>([&](const ReadoutTerm<double, 1>& t) { seen.push_back(t); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key, y);
  EXPECT_EQ(seen[0].sign, 1.0);
  EXPECT_EQ(seen[0].coeff, 0.5);
  EXPECT_EQ(seen[1].key, z);
  EXPECT_EQ(seen[1].sign, -1.0);
  EXPECT_EQ(seen[1].coeff, 0.25);
  // <1|(-0.25 Z)|1> = 0.25 and <0|..|0> = -0.25; Y contributes nothing.
  const std::uint64_t one[] = {1};
  EXPECT_EQ(s.expectation<pauli::PauliAlgebra>(one), 0.25);
  EXPECT_EQ(s.expectation<pauli::PauliAlgebra>({}), -0.25);
}

TEST(PartitionedStore, ExpectationThroughATabledFrameMatchesEveryImageBitForBit) {
  // Rows whose image is off the diagonal are passed over without their phase: neither the sign
  // of a zero result nor a NaN or infinite coefficient may show it.
  constexpr std::size_t n = 6;
  const auto reference = [](const Store1& s, std::span<const std::uint64_t> state) {
    double acc = -0.0;
    for (const auto& p : s.partitions)
      for (std::size_t r = 0; r < p.rows(); ++r) {
        const auto m = algebra::CliffordTableau<1>::apply_rows<pauli::PauliAlgebra>(s.clifford_frame.forward,
                                                                                   p.index.row(static_cast<std::uint32_t>(r)));
        acc = acc + (m.sign * p.coeffs[r]) * pauli::PauliAlgebra::trace(m.image, state, n);
      }
    return -0.0 + acc;
  };
  const auto frame_of = [](Store1& s, std::initializer_list<algebra::BasisString<1>> generators) {
    for (const auto& g : generators)
      s.clifford_frame.compose<pauli::PauliAlgebra>(algebra::CliffordTableau<1>::from_rotation<pauli::PauliAlgebra>(n, g, M_PI / 2));
    ASSERT_TRUE(s.readout_frame<pauli::PauliAlgebra>().tabled());
  };
  std::mt19937_64 rng(11);
  // Random rows under a frame that mixes X, Y and Z on several qubits.
  auto mixed = Store1::with_inline_positions(n, 1, 8);
  ASSERT_TRUE(mixed.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 300, n), EmitCutoff{}).ok());
  frame_of(mixed, {key_of<1>({0}), key_of<1>({3, 5}), key_of<1>({6, 7})});
  // Rows with an X or Y on qubit 2 and nothing on qubit 0, under a turn about Z on qubit 0:
  // every image is off the diagonal and every coefficient positive, so the value is +0.0 (the
  // first row turns the sum's -0.0 into +0.0); one NaN or infinite coefficient makes it NaN.
  const auto off_diagonal = [&](double odd_one) {
    auto s = Store1::with_inline_positions(n, 1, 8);
    for (int i = 0; i < 200; ++i) {
      algebra::BasisString<1> k = test::random_key<1>(rng, n);
      k.words[0] &= ~std::uint64_t{0b11};
      k.words[0] |= std::uint64_t{1} << 4;
      EXPECT_TRUE(s.add(k, i == 150 ? odd_one : 0.5 + static_cast<double>(i)).ok());
    }
    frame_of(s, {key_of<1>({1})});
    return s;
  };
  auto positive = off_diagonal(1.0);
  auto with_nan = off_diagonal(kNaN);
  auto with_inf = off_diagonal(std::numeric_limits<double>::infinity());
  for (const std::uint64_t state : {0ull, 0b101101ull, 0b010011ull}) {
    const std::uint64_t words[] = {state};
    for (Store1* s : {&mixed, &positive, &with_nan, &with_inf})
      EXPECT_TRUE(same_bits(s->expectation<pauli::PauliAlgebra>(words), reference(*s, words))) << state;
    EXPECT_TRUE(same_bits(positive.expectation<pauli::PauliAlgebra>(words), 0.0));
    EXPECT_TRUE(std::isnan(with_nan.expectation<pauli::PauliAlgebra>(words)));
    EXPECT_TRUE(std::isnan(with_inf.expectation<pauli::PauliAlgebra>(words)));
  }
}

TEST(PartitionedStore, ReadOutOrderIsPartitionsThenRows) {
  std::mt19937_64 rng(5);
  auto s = Store1::with_inline_positions(6, 3, 12);
  ASSERT_TRUE(s.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 50, 6), EmitCutoff{}).ok());
  std::vector<algebra::BasisString<1>> expected;
  for (const auto& p : s.partitions)
    for (std::uint32_t r = 0; r < p.rows(); ++r) expected.push_back(p.index.row(r));
  std::vector<algebra::BasisString<1>> seen;
  s.iter<pauli::PauliAlgebra>([&](const ReadoutTerm<double, 1>& t) { seen.push_back(t.key); });
  EXPECT_EQ(seen, expected);
}

TEST(PartitionedStore, ReadOutsThroughATabledFrameMatchApplyRows) {
  // Enough keys for the frame's tables: collect (parallel blocks), iter and expectation against
  // apply_rows on every stored key in read-out order, with the expectation's own arithmetic.
  constexpr std::size_t n = 30;
  std::mt19937_64 rng(8);
  runtime::ThreadPool pool(4);
  auto s = Store1::with_inline_positions(n, 4, 16);
  ASSERT_TRUE(s.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 9000, n, 0.3), EmitCutoff{}).ok());
  for (int g = 0; g < 40; ++g) {
    algebra::BasisString<1> gen;
    for (int j = 1 + static_cast<int>(rng() % 3); j > 0; --j) gen.set(rng() % (2 * n));
    s.clifford_frame.compose<pauli::PauliAlgebra>(
        algebra::CliffordTableau<1>::from_rotation<pauli::PauliAlgebra>(n, gen, rng() % 2 ? M_PI / 2 : -M_PI / 2));
  }
  ASSERT_FALSE(s.clifford_frame.identity);
  ASSERT_TRUE(s.readout_frame<pauli::PauliAlgebra>().tabled());
  std::vector<ReadoutTerm<double, 1>> want;
  std::vector<double> sums;
  const std::uint64_t state[] = {rng()};
  for (const auto& p : s.partitions) {
    double acc = -0.0;
    for (std::uint32_t r = 0; r < p.rows(); ++r) {
      const auto m = algebra::CliffordTableau<1>::apply_rows<pauli::PauliAlgebra>(s.clifford_frame.forward, p.index.row(r));
      want.push_back({m.image, m.sign, p.coeffs[r]});
      acc = acc + (m.sign * p.coeffs[r]) * pauli::PauliAlgebra::trace(m.image, state, n);
    }
    sums.push_back(acc);
  }
  std::vector<ReadoutTerm<double, 1>> collected, visited;
  pool.run([&] {
    s.collect<pauli::PauliAlgebra>(collected, [](const ReadoutTerm<double, 1>& t) { return t; });
    s.iter<pauli::PauliAlgebra>([&](const ReadoutTerm<double, 1>& t) { visited.push_back(t); });
  });
  ASSERT_EQ(collected.size(), want.size());
  ASSERT_EQ(visited.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(collected[i].key, want[i].key) << i;
    ASSERT_EQ(collected[i].sign, want[i].sign) << i;
    ASSERT_EQ(collected[i].coeff, want[i].coeff) << i;
    ASSERT_EQ(visited[i].key, want[i].key) << i;
    ASSERT_EQ(visited[i].sign, want[i].sign) << i;
  }
  // The pool's halving tree over four partitions.
  const double tree = ((-0.0 + sums[0]) + (-0.0 + sums[1])) + ((-0.0 + sums[2]) + (-0.0 + sums[3]));
  EXPECT_TRUE(same_bits(pool.run([&] { return s.expectation<pauli::PauliAlgebra>(state); }), tree));
}

TEST(PartitionedStore, SparseKeyBytesCountsReservedStorage) {
  // One inline-position row: the identity and a one-bit key are inline, a two-bit key overflows.
  const auto run = [](auto store) {
    using S = decltype(store);
    typename S::Key a, b, c;
    b.set(0);
    c.set(0);
    c.set(1);
    EXPECT_TRUE(store.add(a, 1.0).ok());
    EXPECT_TRUE(store.add(b, 1.0).ok());
    EXPECT_TRUE(store.add(c, 1.0).ok());
    return store.sparse_key_bytes();
  };
  EXPECT_EQ(run(PartitionedStore<double, 1>::with_inline_positions(3, 1, 1)), 8u + 40u + 128u);
  EXPECT_EQ(run(PartitionedStore<double, 2>::with_inline_positions(3, 1, 1)), 8u + 48u + 128u);
  EXPECT_EQ(run(PartitionedStore<double, 4>::with_inline_positions(3, 1, 1)), 16u + 64u + 128u);
  // An empty store still holds 16 slots per partition.
  EXPECT_EQ(Store1::with_inline_positions(3, 4, 8).sparse_key_bytes(), 4u * 128u);
}

TEST(PartitionedStore, TermsBelowIsStrictAndOrdered) {
  auto s = Store1::with_inline_positions(4, 2, 8);
  const double values[] = {0.5, -0.25, 0.0, kNaN, 1e-3};
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(s.add(key_of<1>({2 * i}), values[i]).ok());
  EXPECT_EQ(s.terms_below(0.0), 0u);
  EXPECT_EQ(s.terms_below(-1.0), 0u);
  EXPECT_EQ(s.terms_below(0.25), 2u);  // 0.0 and 1e-3; 0.25 itself is not below
  EXPECT_EQ(s.terms_below(1.0), 4u);   // NaN never counts
  EXPECT_EQ(s.terms_below(kNaN), 0u);
}

TEST(PartitionedStore, PhaseStatsSumsTheCounters) {
  auto s = Store1::with_inline_positions(4, 2, 8);
  ASSERT_TRUE(s.add(key_of<1>({0}), 1.0).ok());
  s.partitions[0].visited = 3;
  s.partitions[1].visited = 4;
  s.partitions[1].emitted = 5;
  s.partitions[0].declined = 6;
  s.partitions[1].exchange_hits = 7;
  s.scan_busy_ns = 2'500'000'000u;
  s.absorb_s = 0.5;
  const PhaseStats st = s.phase_stats(6);
  EXPECT_EQ(st.partitions, 2u);
  EXPECT_EQ(st.terms, 1u);
  EXPECT_EQ(st.inline_positions, 6u);
  EXPECT_EQ(st.visited, 7u);
  EXPECT_EQ(st.emitted, 5u);
  EXPECT_EQ(st.declined, 6u);
  EXPECT_EQ(st.exchange_hits, 7u);
  EXPECT_EQ(st.scan_busy_s, 2.5);
  EXPECT_EQ(st.absorb_s, 0.5);
  EXPECT_EQ(st.claims_s, 0.0);
}

TEST(PartitionedStore, GenericPassesVisitEveryRowInPartitionOrder) {
  std::mt19937_64 rng(6);
  runtime::ThreadPool pool(3);
  auto s = Store1::with_inline_positions(6, 3, 12);
  ASSERT_TRUE(s.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 40, 6), EmitCutoff{}).ok());
  pool.run([&] {
    using U128 = unsigned __int128;
    EXPECT_EQ(static_cast<std::uint64_t>(s.sum_coeffs([](double) { return U128{1}; })), s.live_terms());
    const unsigned __int128 big = ~static_cast<unsigned __int128>(0) / 2;
    EXPECT_EQ(s.sum_coeffs([&](double) { return big; }), ~static_cast<unsigned __int128>(0));  // saturates
    s.with_coeffs_mut([](std::span<double> cs) {
      for (double& c : cs) c = 2.0;
    });
    const auto rows = s.map_partitions([](const auto& p, const auto&) { return p.rows(); });
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i], s.partitions[i].rows());
  });
  for (const auto& [k, c] : test::readout<pauli::PauliAlgebra>(s)) EXPECT_EQ(c, 2.0);
}

TEST(PartitionedStore, ReleaseFreesEveryPartitionAndOutbox) {
  // One partition per worker and fewer partitions than workers, released from a pool's thread
  // as a run releases its store.
  struct Mode {
    std::size_t partitions, threads;
  };
  for (const Mode mode : {Mode{3, 3}, Mode{2, 3}, Mode{1, 1}}) {
    SCOPED_TRACE(testing::Message() << mode.partitions << " partitions, " << mode.threads << " threads");
    runtime::ThreadPool pool(mode.threads);
    std::mt19937_64 rng(7);
    auto s = Store1::with_inline_positions(8, mode.partitions, 4);
    ASSERT_TRUE(s.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 200, 8), EmitCutoff{}).ok());
    // Outboxes with terms and capacity in them, as a run leaves them.
    for (std::size_t a = 0; a < mode.partitions; ++a)
      for (std::size_t d = 0; d < mode.partitions; ++d)
        s.outboxes.at(a, d).push_back(Routed<double, 1>{key_of<1>({a, d}), 0, 1.0});
    pool.run([&] { s.release(); });
    EXPECT_EQ(s.n_partitions(), 0u);
    EXPECT_EQ(s.live_terms(), 0u);
    EXPECT_EQ(s.outboxes.size(), 0u);
    EXPECT_EQ(s.claim_outboxes.size(), 0u);
    EXPECT_FALSE(s.outboxes.any());
    EXPECT_EQ(s.sparse_key_bytes(), 0u);
  }
}

}  // namespace
}  // namespace tarvex::engine
