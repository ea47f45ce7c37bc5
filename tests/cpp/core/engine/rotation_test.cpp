#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/engine_oracle.h"
#include "core/engine/exchange.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/test_kernels.h"
#include "core/errors.h"
#include "core/runtime/cancel.h"
#include "core/runtime/pool.h"
#include "core/invariant.h"

namespace tarvex::engine {

namespace {

using test::PauliAlgebra;
using test::ReferenceCutoff;
using test::KeyMap;

/// Partition count and pool size: equal and at least 2 runs one job per worker, else a loop.
struct Mode {
  std::size_t partitions;
  std::size_t threads;
};
constexpr Mode kModes[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {2, 3}, {3, 1}, {4, 2}};
/// Inline thresholds that send every phase to the pool, or keep every phase on the caller.
constexpr std::uint64_t kRoads[] = {0, std::numeric_limits<std::uint64_t>::max()};

struct Totals {
  std::uint64_t visited = 0, emitted = 0, declined = 0;
  double l1 = 0.0;
};

std::vector<std::pair<Mode, std::uint64_t>> modes_and_roads() {
  std::vector<std::pair<Mode, std::uint64_t>> out;
  for (const Mode m : kModes)
    for (const std::uint64_t road : kRoads) out.emplace_back(m, road);
  return out;
}

template <class C, std::size_t W>
Totals totals_of(const PartitionedStore<C, W>& s) {
  Totals t;
  for (const auto& p : s.partitions) {
    t.visited += p.visited;
    t.emitted += p.emitted;
    t.declined += p.declined;
    t.l1 += p.discarded_coeff_l1;
  }
  return t;
}

/// Runs the same random gates on the engine (in every mode) and on the reference, comparing
/// the stores bit for bit after every gate, and the discarded mass and counters.
template <class C, std::size_t W>
void check_against_reference(std::uint64_t seed, std::size_t n_units, std::size_t inline_hint, std::size_t gates,
                             const test::ReferenceCutoff& ref_cut) {
  using Store = PartitionedStore<C, W>;
  for (const auto& [mode, road] : modes_and_roads()) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " partitions " << mode.partitions << " threads " << mode.threads
                                    << " inline below " << road);
    const ScopedInlineWork scoped(road);
    runtime::ThreadPool pool(mode.threads);
    std::mt19937_64 rng(seed);
    auto store = Store::with_inline_positions(n_units, mode.partitions, inline_hint);
    ASSERT_TRUE(store.template load_initial<pauli::PauliAlgebra>(test::random_terms<W>(rng, 40, n_units), EmitCutoff{}).ok());
    KeyMap<C, W> ref = test::readout<pauli::PauliAlgebra>(store);

    test::ThresholdKernel kernel(ref_cut.coeff.value_or(0.0), test::ThresholdKernel::Batch::accept);
    EmitCutoff cut;
    if (ref_cut.plugin) {
      cut.kernel = std::shared_ptr<const policy::TruncationKernel>(&kernel, [](const policy::TruncationKernel*) {});
      cut.weight_cutoff = ref_cut.weight;  // ignored while a plug-in decides
    } else {
      cut.coeff_cutoff = ref_cut.coeff;
      cut.weight_cutoff = ref_cut.weight;
    }
    test::ReferenceStats stats;
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    // A few generators, reused as circuits do, so that branches meet existing rows.
    std::vector<algebra::BasisString<W>> generators;
    for (int i = 0; i < 4; ++i) generators.push_back(test::random_key<W>(rng, n_units, 0.3));
    for (std::size_t g = 0; g < gates; ++g) {
      const algebra::BasisString<W> gen = generators[rng() % generators.size()];
      const double sign = (rng() & 1) ? -1.0 : 1.0;
      // Mostly general angles, with cosine-only and quarter turns mixed in.
      const double special[] = {0.0, M_PI, M_PI / 2, -M_PI / 2};
      const double theta = g % 4 == 3 ? special[(g / 4) % 4] : angle(rng);
      const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<W>(gen, sign);
      if (std::fabs(std::sin(theta)) < 1e-9) {
        pool.run([&] { store.template apply_rotation<pauli::PauliAlgebra>(ctx, std::cos(theta)); });
        ref = test::reference_cosine<pauli::PauliAlgebra>(ref, gen, std::cos(theta));
      } else {
        test::ReferenceStats gate;
        const RowCount added = pool.run([&] { return store.template general_rotation<pauli::PauliAlgebra>(ctx, theta, cut); });
        ASSERT_TRUE(added.ok());
        const std::size_t before = ref.size();
        ref = test::reference_rotation<pauli::PauliAlgebra>(ref, gen, sign, theta, ref_cut, n_units, &gate);
        EXPECT_EQ(added.rows, ref.size() - before);
        double max = 0.0;
        for (const auto& p : store.partitions) max = std::max(max, p.discarded_coeff_max);
        EXPECT_EQ(max, gate.discarded_max);
        stats.visited += gate.visited;
        stats.emitted += gate.emitted;
        stats.declined += gate.declined;
        stats.discarded_l1 += gate.discarded_l1;
        stats.revived += gate.revived;
      }
      ASSERT_TRUE(test::same_terms(test::readout<pauli::PauliAlgebra>(store), ref)) << "after gate " << g;
    }
    const Totals t = totals_of(store);
    EXPECT_EQ(t.visited, stats.visited);
    EXPECT_EQ(t.emitted, stats.emitted);
    EXPECT_EQ(t.declined, stats.declined);
    EXPECT_NEAR(t.l1, stats.discarded_l1, 1e-9 * (1.0 + stats.discarded_l1));
    EXPECT_EQ(kernel.bad_views.load(), 0u);
    // The case exercises what it is meant to: overflow rows when few positions are inline,
    // and held-back branches both revived and discarded under a cutoff.
    if (inline_hint < 2 * n_units) {
      EXPECT_GT(store.phase_stats(inline_hint).overflow_rows, 0u);
    }
    if (ref_cut.coeff) {
      EXPECT_GT(stats.revived, 0u);
      EXPECT_GT(stats.discarded_l1, 0.0);
    }
  }
}

TEST(RotationStep, MatchesTheReferencePropagatorBitForBit) {
  check_against_reference<double, 1>(11, 6, 12, 14, {});
  check_against_reference<float, 1>(12, 6, 12, 14, {});
  // Wider keys with few inline positions, so rows overflow into the index's side store.
  check_against_reference<double, 2>(13, 40, 4, 8, {});
  check_against_reference<float, 4>(14, 70, 6, 7, {});
}

TEST(RotationStep, HoldBackMatchesTheReference) {
  // Early hold-back (a coefficient cutoff without a plug-in), with and without a weight cut.
  check_against_reference<double, 1>(21, 6, 12, 14, {0.05, std::nullopt, false});
  check_against_reference<float, 1>(22, 6, 12, 14, {0.05, 3u, false});
  check_against_reference<double, 2>(23, 40, 4, 8, {0.02, 32u, false});
  // A plug-in decides alone: held values carry their phase and the weight cutoff is ignored.
  check_against_reference<double, 1>(24, 6, 12, 14, {0.05, 1u, true});
  check_against_reference<float, 1>(25, 6, 12, 14, {0.05, std::nullopt, true});
}

TEST(RotationStep, OneRotationIsTheConjugationByTheGate) {
  constexpr std::size_t n = 3;
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (int trial = 0; trial < 12; ++trial) {
    runtime::ThreadPool pool(2);
    auto store = PartitionedStore<double, 1>::with_inline_positions(n, 2, 6);
    for (std::uint64_t w = 0; w < 64; ++w) {
      algebra::BasisString<1> k;
      k.words[0] = w;
      ASSERT_TRUE(store.add(k, val(rng)).ok());
    }
    const test::Dense before = test::dense_of(test::readout<pauli::PauliAlgebra>(store), n);
    algebra::BasisString<1> p = test::random_key<1>(rng, n, 0.5);
    if (p.is_zero()) p.set(0);
    const double theta = val(rng) * 3.0;
    const double sign = trial % 2 ? -1.0 : 1.0;
    const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(p, sign);
    ASSERT_TRUE(pool.run([&] { return store.general_rotation<pauli::PauliAlgebra>(ctx, theta, EmitCutoff{}); }).ok());

    // U = exp(-i (sign θ) P / 2): the frame's sign turns the rotation by θ into one by sign·θ.
    const std::size_t dim = std::size_t{1} << n;
    const test::Dense pm = test::pauli_matrix(p, n);
    test::Dense u(dim * dim, 0.0);
    const double half = sign * theta / 2;
    for (std::size_t i = 0; i < dim * dim; ++i) u[i] = std::complex<double>(0.0, -std::sin(half)) * pm[i];
    for (std::size_t i = 0; i < dim; ++i) u[i * dim + i] += std::cos(half);
    const test::Dense expected = test::matmul(test::matmul(test::adjoint(u, dim), before, dim), u, dim);
    EXPECT_LT(test::max_abs_diff(test::dense_of(test::readout<pauli::PauliAlgebra>(store), n), expected), 1e-12);
  }
}

TEST(RotationStep, CeilingEndsTheRotationInBothModes) {
  for (const Mode mode : {Mode{3, 3}, Mode{3, 2}, Mode{1, 1}})
  for (const std::uint64_t road : kRoads) {
    const ScopedInlineWork scoped(road);
    runtime::ThreadPool pool(mode.threads);
    std::mt19937_64 rng(41);
    auto store = PartitionedStore<double, 1>::with_inline_positions(6, mode.partitions, 12);
    ASSERT_TRUE(store.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 30, 6), EmitCutoff{}).ok());
    std::size_t most = 0;
    for (const auto& p : store.partitions) most = std::max(most, p.rows());
    storage::ScopedRowCeiling ceiling(static_cast<std::uint32_t>(most));
    algebra::BasisString<1> gen;
    gen.set(0);  // X on qubit 0: every term with Z or Y there branches to a new key
    const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(gen, 1.0);
    const RowCount r = pool.run([&] { return store.general_rotation<pauli::PauliAlgebra>(ctx, 0.3, EmitCutoff{}); });
    EXPECT_TRUE(r.ceiling);
    EXPECT_THROW(r.check(), TermIndexCeilingReached);
    for (const auto& p : store.partitions) {
      EXPECT_LE(p.rows(), most);
      EXPECT_EQ(p.coeffs.size(), p.rows());
    }
    EXPECT_GT(store.scan_s, 0.0);
    EXPECT_EQ(store.absorb_s, 0.0);  // the failing round adds no time
  }
}

TEST(RotationStep, ACancelledScanEndsTheRotationWithoutWaitingForever) {
  // Every scan stops at its first row; in the mode where merges start as sources finish
  // scanning, no merge may wait on a scan that failed.
  for (const Mode mode : {Mode{3, 3}, Mode{3, 2}})
  for (const std::uint64_t road : kRoads) {
    SCOPED_TRACE(testing::Message() << "threads " << mode.threads << " inline below " << road);
    const ScopedInlineWork scoped(road);
    runtime::ThreadPool pool(mode.threads);
    std::mt19937_64 rng(43);
    auto store = PartitionedStore<double, 1>::with_inline_positions(6, mode.partitions, 12);
    ASSERT_TRUE(store.load_initial<pauli::PauliAlgebra>(test::random_terms<1>(rng, 60, 6), EmitCutoff{}).ok());
    algebra::BasisString<1> gen;
    gen.set(0);
    const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(gen, 1.0);
    runtime::CancelToken token;
    token.cancel();
    const runtime::CancelScope scope(&token, nullptr);
    EXPECT_THROW((void)pool.run([&] { return store.general_rotation<pauli::PauliAlgebra>(ctx, 0.3, EmitCutoff{}); }),
                 runtime::Cancelled);
  }
}

TEST(RotationStep, SecondRoundRunsOnlyForClaims) {
  runtime::ThreadPool pool(2);
  auto store = PartitionedStore<double, 1>::with_inline_positions(2, 2, 4);
  algebra::BasisString<1> z0, y0;
  z0.set(1);
  y0.set(0);
  y0.set(1);
  ASSERT_TRUE(store.add(z0, 1.0).ok());
  ASSERT_TRUE(store.add(y0, 0.001).ok());
  algebra::BasisString<1> x0;
  x0.set(0);
  const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(x0, 1.0);
  EmitCutoff none;
  ASSERT_TRUE(pool.run([&] { return store.general_rotation<pauli::PauliAlgebra>(ctx, 0.4, none); }).ok());
  EXPECT_EQ(store.claims_s, 0.0);
  EXPECT_EQ(store.claims_busy_ns.load(), 0u);
  EXPECT_GT(store.scan_busy_ns.load(), 0u);
  EXPECT_GT(store.absorb_busy_ns.load(), 0u);

  // With a cutoff the small Y branch is held back; Z's branch reaches Y, so Y's is revived
  // and lands on Z in the second round, which adds no row.
  auto held = PartitionedStore<double, 1>::with_inline_positions(2, 2, 4);
  ASSERT_TRUE(held.add(z0, 1.0).ok());
  ASSERT_TRUE(held.add(y0, 0.001).ok());
  EmitCutoff cut;
  cut.coeff_cutoff = 0.01;
  const RowCount r = pool.run([&] { return held.general_rotation<pauli::PauliAlgebra>(ctx, 0.4, cut); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.rows, 0u);
  EXPECT_GT(held.claims_busy_ns.load(), 0u);
  std::uint64_t declined = 0;
  double l1 = 0.0;
  for (const auto& p : held.partitions) {
    declined += p.declined;
    l1 += p.discarded_coeff_l1;
  }
  EXPECT_EQ(declined, 1u);
  EXPECT_EQ(l1, 0.0);
  const double s = std::sin(0.4), c = std::cos(0.4);
  const auto m = test::readout<pauli::PauliAlgebra>(held);
  EXPECT_EQ(m.at(z0), c * 1.0 + -(1.0 * (s * 0.001)));  // X·Y = iZ
  EXPECT_EQ(m.at(y0), c * 0.001 + -(-1.0 * (s * 1.0)));  // X·Z = -iY
}

TEST(RotationStep, AGateWithNothingToRouteOrHoldLeavesNoStaleClaimsOrDiscard) {
  algebra::BasisString<1> z0, y0, z0z1, x0, z1;
  z0.set(1);
  y0.words[0] = 0b11;
  z0z1.words[0] = 0b1010;
  x0.set(0);
  z1.set(3);
  for (const Mode mode : {Mode{2, 2}, Mode{2, 1}})
  for (const std::uint64_t road : kRoads) {
    SCOPED_TRACE(testing::Message() << "threads " << mode.threads << " inline below " << road);
    const ScopedInlineWork scoped(road);
    runtime::ThreadPool pool(mode.threads);
    auto store = PartitionedStore<double, 1>::with_inline_positions(2, mode.partitions, 4);
    ASSERT_TRUE(store.add(z0, 1.0).ok());
    ASSERT_TRUE(store.add(y0, 0.001).ok());
    ASSERT_TRUE(store.add(z0z1, 0.001).ok());
    EmitCutoff cut;
    cut.coeff_cutoff = 0.01;
    // X0: Y0's small branch is held back and revived (Z0's branch reaches Y0); Z0Z1's is held
    // back and dropped, since no Y0Z1 row sends it anything.
    const auto gx = pauli::PauliAlgebra::make_signed_gen_context<1>(x0, 1.0);
    ASSERT_TRUE(pool.run([&] { return store.general_rotation<pauli::PauliAlgebra>(gx, 0.4, cut); }).ok());
    double max = 0.0;
    for (const auto& p : store.partitions) max = std::max(max, p.discarded_coeff_max);
    EXPECT_DOUBLE_EQ(max, std::sin(0.4) * 0.001);
    ASSERT_TRUE(store.claim_outboxes.any());
    const double claims_s = store.claims_s;
    const auto before = test::readout<pauli::PauliAlgebra>(store);

    // Z1 commutes with every row: nothing is routed or held, no round 2 runs, and the latest
    // discard is nothing.
    const auto gz = pauli::PauliAlgebra::make_signed_gen_context<1>(z1, 1.0);
    const RowCount r = pool.run([&] { return store.general_rotation<pauli::PauliAlgebra>(gz, 0.4, cut); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.rows, 0u);
    for (const auto& p : store.partitions) EXPECT_EQ(p.discarded_coeff_max, 0.0);
    EXPECT_FALSE(store.claim_outboxes.any());
    EXPECT_EQ(store.claims_s, claims_s);
    EXPECT_TRUE(test::same_terms(test::readout<pauli::PauliAlgebra>(store), before));
  }
}

/// A one-partition store holding rows X, Z, Y on qubit 0 with given pending branches.
auto claims_fixture(const std::vector<std::pair<std::uint32_t, double>>& pending) {
  auto store = PartitionedStore<double, 1>::with_inline_positions(1, 1, 2);
  for (std::size_t bits : {1u, 2u, 3u}) {
    algebra::BasisString<1> k;
    k.words[0] = bits;
    EXPECT_TRUE(store.add(k, 1.0).ok());
  }
  auto& p = store.partitions[0];
  p.reset_pending();
  for (const auto& [row, v] : pending) p.hold_back(row, v);
  return store;
}

TEST(RotationStep, ClaimsReviveClaimedRowsAndAccountTheRest) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  algebra::BasisString<1> z;
  z.set(1);
  const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(z, 1.0);  // Z·X = +iY, Z·Y = -iX
  struct Case {
    std::vector<std::pair<std::uint32_t, double>> pending;
    std::vector<std::uint32_t> touched;
    bool early;
    double l1, max;
    std::vector<double> revived;
  };
  const Case cases[] = {
      {{{0, 0.25}, {1, -0.5}, {2, 0.125}}, {0}, false, 0.625, 0.5, {0.25}},
      {{{0, 0.25}, {2, nan}}, {0}, false, nan, 0.0, {0.25}},
      {{{0, 0.01}}, {0}, true, 0.0, 0.0, {-0.01}},  // early: times -Im φ with φ = i
      {{{2, 0.01}}, {2}, true, 0.0, 0.0, {0.01}},   // φ = -i
      {{}, {}, false, 0.0, 0.0, {}},
  };
  for (const Case& c : cases) {
    auto store = claims_fixture(c.pending);
    auto& p = store.partitions[0];
    p.discarded_coeff_max = 7.0;  // reset by every claims step
    p.early_hold_back = c.early;
    test::set_row_list(p.touched_pending, c.touched);
    store.claim_outboxes.at(0, 0).push_back({});  // stale entries are cleared
    p.claims<pauli::PauliAlgebra>(0, ctx, store.claim_outboxes);
    if (std::isnan(c.l1))
      EXPECT_TRUE(std::isnan(p.discarded_coeff_l1));
    else
      EXPECT_EQ(p.discarded_coeff_l1, c.l1);
    EXPECT_EQ(p.discarded_coeff_max, c.max);
    const auto& out = store.claim_outboxes.at(0, 0);
    ASSERT_EQ(out.size(), c.revived.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].coeff, c.revived[i]);
      EXPECT_EQ(out[i].hash, out[i].key.hash_value());
    }
    EXPECT_TRUE(p.touched_pending.empty());
    EXPECT_EQ(p.emitted, c.revived.size());
  }
  // A claimed row without a held branch is a broken invariant.
  auto store = claims_fixture({});
  test::set_row_list(store.partitions[0].touched_pending, {1});
  EXPECT_THROW(store.partitions[0].claims<pauli::PauliAlgebra>(0, ctx, store.claim_outboxes), InvariantError);
}

TEST(RotationStep, PendingListsCoverTheRowsOfTheCurrentScan) {
  auto store = claims_fixture({{1, 0.5}});
  auto& p = store.partitions[0];
  ASSERT_EQ(test::row_list(p.pending_slot), (std::vector<std::uint32_t>{kNoSlot, 0, kNoSlot}));
  p.hold_back(3, 1.0);  // beyond the pending state: dropped
  EXPECT_EQ(p.pending_rows.size(), 1u);
  test::set_row_list(p.touched_pending, {1});
  p.reset_pending();
  EXPECT_EQ(test::row_list(p.pending_slot), std::vector<std::uint32_t>(3, kNoSlot));
  EXPECT_TRUE(p.pending_rows.empty() && p.pending_coeffs.empty() && p.touched_pending.empty());
  algebra::BasisString<1> k;
  k.words[0] = 12;
  ASSERT_TRUE(store.add(k, 1.0).ok());
  p.reset_pending();
  EXPECT_EQ(p.pending_slot.size(), 4u);  // extended to the row count
  p.clear_pending();
  p.reset_pending();
  EXPECT_EQ(p.pending_slot.size(), 4u);
}

}  // namespace
}  // namespace tarvex::engine
