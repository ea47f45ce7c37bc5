/*
 * Tests the truncation sweep (reclaim) and the noise scaling of PartitionedStore against reference
 * results computed from snapshots of its rows. Each scenario loads terms, snapshots them with
 * rows_of, runs the operation (often inside a thread pool under each inline-work threshold), then
 * compares rows bit for bit with same_rows. Runs with the same partition count must agree whatever
 * the thread count or threshold. The recording kernels from test_kernels.h check how many calls,
 * chunks and layers the engine asks about. Further cases cover float widening, rebuild sizing, the
 * row ceiling and an exception thrown by a per-term callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/engine_oracle.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/test_kernels.h"
#include "core/errors.h"
#include "core/runtime/pool.h"

namespace tarvex::engine {

namespace {

using test::PauliAlgebra;

// Mixed into the test coefficients; every >= comparison with it is false, so any coefficient
// cutoff drops it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One inner vector per partition, holding (key, coefficient) pairs in that partition's row order.
template <class C, std::size_t W>
using Rows = std::vector<std::vector<std::pair<algebra::BasisString<W>, C>>>;

/// Every partition's rows in row order.
template <class C, std::size_t W>
Rows<C, W> rows_of(const PartitionedStore<C, W>& s) {
  // Reads keys through index.row(r) and coefficients by row number, so snapshots compare by row
  // order rather than by table layout.
  Rows<C, W> out;
  for (const auto& p : s.partitions) {
    out.emplace_back();
    for (std::uint32_t r = 0; r < p.rows(); ++r) out.back().emplace_back(p.index.row(r), p.coeffs[r]);
  }
  return out;
}

template <class C, std::size_t W>
bool same_rows(const Rows<C, W>& a, const Rows<C, W>& b) {
  // Partition counts and row counts must match first; a mismatch in either returns false before
  // any element is read.
  if (a.size() != b.size()) return false;
  // Coefficients are compared with memcmp, so NaN matches a NaN with the same bits and -0.0
  // differs from 0.0, which operator== would not distinguish.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (!(a[i][j].first == b[i][j].first) || std::memcmp(&a[i][j].second, &b[i][j].second, sizeof(C)) != 0)
        return false;
  }
  return true;
}

/// Random terms on n units with special coefficients mixed in: NaN, zeros of both signs,
/// values on the cutoffs used below.
template <std::size_t W>
std::vector<std::pair<algebra::BasisString<W>, double>> sweep_terms(std::uint64_t seed, std::size_t count, std::size_t n_units) {
  std::mt19937_64 rng(seed);
  auto terms = test::random_terms<W>(rng, count, n_units, 0.3);
  const double special[] = {kNaN, 0.0, -0.0, 0.1, -0.1, 1e-8, 0.001};
  // Every fifth term gets the next special value in turn: i = 0 gives NaN, i = 5 gives 0.0, i = 30
  // gives 0.001, and i = 35 wraps back to NaN because (35 / 5) % 7 is 0.
  for (std::size_t i = 0; i < terms.size(); i += 5) terms[i].second = special[(i / 5) % 7];
  return terms;
}

// Thread counts may be below, equal to or above the partition count, so work sharing is exercised
// in each shape.
struct Mode {
  std::size_t partitions, threads;
};
/// Inline thresholds that send every phase to the pool, or keep every phase on the caller.
constexpr std::uint64_t kRoads[] = {0, std::numeric_limits<std::uint64_t>::max()};

TEST(TruncationSweep, SurvivorsAreExactlyTheFilterOfTheTermsBefore) {
  struct Cut {
    std::optional<double> coeff;
    std::optional<std::uint32_t> weight;
  };
  // Cuts include a zero coefficient cutoff (drops only NaN), a zero weight cutoff (keeps only
  // weight-zero keys) and cutoffs equal to special values, which must survive because the test
  // uses >=.
  const Cut cuts[] = {{0.1, std::nullopt}, {std::nullopt, 3u}, {0.05, 4u}, {0.0, std::nullopt}, {std::nullopt, 0u},
                      {1e-8, std::nullopt}};
  for (const Cut& c : cuts) {
    EmitCutoff cutoff;
    cutoff.coeff_cutoff = c.coeff;
    cutoff.weight_cutoff = c.weight;
    cutoff.min_terms = 1'000'000;  // a floor never suspends the sweep
    // Reference filter: weight is measured over all 8 units, and a NaN coefficient fails whenever
    // a coefficient cutoff is set but survives a weight-only cut.
    const auto keep = [&](const algebra::BasisString<1>& k, auto v) {
      if (c.weight && pauli::PauliAlgebra::weight(k, 8) > *c.weight) return false;
      return !c.coeff || std::fabs(static_cast<double>(v)) >= *c.coeff;
    };
    // Indexed directly by partition count, which here is 1, 3 or 4, hence five slots.
    Rows<double, 1> by_partition_count[5];
    // Each cut runs five modes under both inline thresholds, ten fresh stores in all.
    for (const Mode mode : {Mode{1, 1}, Mode{3, 3}, Mode{3, 2}, Mode{4, 4}, Mode{4, 1}})
    for (const std::uint64_t road : kRoads) {
      const ScopedInlineWork scoped(road);
      runtime::ThreadPool pool(mode.threads);
      auto s = PartitionedStore<double, 1>::with_inline_positions(8, mode.partitions, 4);
      // Loading uses a default EmitCutoff, so no term is filtered before the sweep under test.
      ASSERT_TRUE(s.load_initial<pauli::PauliAlgebra>(sweep_terms<1>(5, 300, 8), EmitCutoff{}).ok());
      const auto before = rows_of(s);
      Rows<double, 1> expected;
      std::uint64_t removed = 0;
      for (const auto& part : before) {
        expected.emplace_back();
        for (const auto& [k, v] : part) {
          if (keep(k, v))
            expected.back().emplace_back(k, v);
          else
            ++removed;
        }
      }
      // The returned row count is the number of rows removed, matched against the reference count.
      const RowCount r = pool.run([&] { return s.reclaim<pauli::PauliAlgebra>(cutoff); });
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.rows, removed);
      EXPECT_TRUE(same_rows(rows_of(s), expected));
      // Broadcast and loop give the same partitions for the same partition count.
      auto& seen = by_partition_count[mode.partitions];
      // The first run for a partition count becomes the reference; every later run with that count
      // must match it bit for bit.
      if (seen.empty())
        seen = rows_of(s);
      else
        EXPECT_TRUE(same_rows(rows_of(s), seen));
    }
  }
}

TEST(TruncationSweep, FloatMagnitudesAreWidenedExactly) {
  // The nearest float to 1e-8 lies below it, the nearest to 0.001 above it.
  auto s = PartitionedStore<float, 1>::with_inline_positions(2, 1, 2);
  algebra::BasisString<1> a, b;
  a.set(0);
  b.set(2);
  ASSERT_TRUE(s.add(a, 1e-8f).ok());
  ASSERT_TRUE(s.add(b, 0.001f).ok());
  EmitCutoff c1;
  c1.coeff_cutoff = 1e-8;
  // The widened 1e-8f lies below the double cutoff and is dropped, leaving one live term; rounding
  // the cutoff to float instead would keep it.
  ASSERT_TRUE(s.reclaim<pauli::PauliAlgebra>(c1).ok());
  EXPECT_EQ(s.live_terms(), 1u);
  EmitCutoff c2;
  c2.coeff_cutoff = 0.001;
  // The widened 0.001f lies above 0.001, so it survives this second cut and the count stays at 1.
  ASSERT_TRUE(s.reclaim<pauli::PauliAlgebra>(c2).ok());
  EXPECT_EQ(s.live_terms(), 1u);
}

TEST(TruncationSweep, APlugInDecidesAloneWhateverItsBatchEntryDoes) {
  using Batch = test::ThresholdKernel::Batch;
  // 2500 rows in one partition: chunks of 1024, 1024 and 452.
  const auto terms = sweep_terms<2>(7, 2500, 40);
  Rows<double, 2> first;
  for (const Batch batch : {Batch::accept, Batch::decline, Batch::alternate}) {
    test::ThresholdKernel kernel(0.3, batch);
    EmitCutoff cutoff;
    // A no-op deleter lets the shared pointer borrow the stack-allocated kernel, which outlives
    // every use of cutoff.
    cutoff.kernel = std::shared_ptr<const policy::TruncationKernel>(&kernel, [](const policy::TruncationKernel*) {});
    cutoff.coeff_cutoff = 10.0;  // ignored while a plug-in decides
    // With a coefficient cutoff of 10 and a weight cutoff of 0, the built-in filter would drop
    // nearly everything, so matching the |v| >= 0.3 filter shows that only the kernel decided.
    cutoff.weight_cutoff = 0;
    auto s = PartitionedStore<double, 2>::with_inline_positions(40, 1, 8);
    ASSERT_TRUE(s.load_initial<pauli::PauliAlgebra>(terms, EmitCutoff{}).ok());
    ASSERT_EQ(s.live_terms(), 2500u - 2500u / 7);  // repeated keys merged
    // 2500 - 2500 / 7 = 2143 rows, so the chunks are 1024, 1024 and 95.
    const std::size_t n = s.live_terms();
    Rows<double, 2> expected(1);
    const auto loaded = rows_of(s);
    for (const auto& [k, v] : loaded[0])
      if (std::fabs(v) >= 0.3) expected[0].emplace_back(k, v);
    ASSERT_TRUE(s.reclaim<pauli::PauliAlgebra>(cutoff).ok());
    EXPECT_TRUE(same_rows(rows_of(s), expected));
    EXPECT_EQ(kernel.chunk_sizes, (std::vector<std::size_t>{1024, 1024, n - 2048}));
    // Indexed by the Batch enum order: accept makes no per-term calls; decline makes n; alternate
    // declines batch calls 0 and 2, so the first and last chunks fall back to keep.
    const std::uint64_t per_term[] = {0, n, 1024 + (n - 2048)};
    EXPECT_EQ(kernel.keep_calls.load(), per_term[static_cast<int>(batch)]);
    // Zero here means every per-term view carried key words and every batch had consistent span
    // sizes.
    EXPECT_EQ(kernel.bad_views.load(), 0u);
    // Whether the kernel answered by batch or per term, the surviving rows must be the same.
    if (first.empty())
      first = rows_of(s);
    else
      EXPECT_TRUE(same_rows(rows_of(s), first));
  }
  // An empty partition asks nothing.
  test::ThresholdKernel idle(0.3, Batch::accept);
  auto empty = PartitionedStore<double, 1>::with_inline_positions(4, 1, 8);
  // Run directly on a partition with no rows, so any batch call would be counted.
  ASSERT_TRUE(empty.partitions[0].reclaim_by_kernel<pauli::PauliAlgebra>(idle, 0, 0).ok());
  EXPECT_EQ(idle.batch_calls.load(), 0u);
}

TEST(TruncationSweep, RebuildIsSizedFromTheOldRowCountAndResetsRowState) {
  // Pairs of (rows added, slot count expected after a keep-all rebuild): 10 rows fit 16 slots but
  // 11 need 32, and 21 fit 32 but 22 need 64.
  const std::pair<std::size_t, std::size_t> sizes[] = {{10, 16}, {11, 32}, {21, 32}, {22, 64}, {1000, 2048}};
  for (const auto& [n, slots] : sizes) {
    auto s = PartitionedStore<double, 2>::with_inline_positions(64, 1, 4);
    auto& p = s.partitions[0];
    for (std::size_t i = 0; i < n; ++i) {
      algebra::BasisString<2> k;
      // Setting only the second word gives each i a distinct key.
      k.words[1] = i;
      ASSERT_TRUE(s.add(k, 1.0).ok());
    }
    // Row state is set before the sweep so the checks below can see what a rebuild clears and what
    // it leaves alone.
    p.visited = 5;
    p.discarded_coeff_l1 = 0.5;
    p.reset_pending();
    p.hold_back(0, 2.0);
    p.inverted.sync_to(p.index);
    // Keep all: same rows, a freshly sized table; drop all: no rows, the same size.
    ASSERT_EQ(p.reclaim([](const auto&, const auto&) { return true; }).rows, 0u);
    EXPECT_EQ(p.index.slot_count(), slots);
    EXPECT_EQ(p.rows(), n);
    EXPECT_TRUE(p.pending_slot.empty() && p.pending_rows.empty() && p.pending_coeffs.empty());
    EXPECT_EQ(p.inverted.synced(), 0u);
    // The visited count and the discarded L1 total survive the rebuild unchanged.
    EXPECT_EQ(p.visited, 5u);
    EXPECT_EQ(p.discarded_coeff_l1, 0.5);
    // Drop-all returns n removed rows but keeps the slot count, since the new table is sized from
    // the row count before the sweep.
    ASSERT_EQ(p.reclaim([](const auto&, const auto&) { return false; }).rows, n);
    EXPECT_EQ(p.index.slot_count(), slots);
    EXPECT_EQ(p.rows(), 0u);
    // Now sized from zero old rows, the table shrinks to 16 slots, the size for an empty
    // partition.
    ASSERT_EQ(p.reclaim([](const auto&, const auto&) { return true; }).rows, 0u);
    EXPECT_EQ(p.index.slot_count(), 16u);
  }
  // Rows 0..4 without 1 and 3: the survivors are renumbered in order.
  auto s = PartitionedStore<double, 1>::with_inline_positions(8, 1, 4);
  // Key single_bit(i) carries coefficient i, so each survivor's position can be checked from its
  // value.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(s.add(algebra::BasisString<1>::single_bit(i), static_cast<double>(i)).ok());
  std::size_t row = 0;
  // The counter assumes the predicate is called once per row in row order: rows 0, 2 and 4 are
  // kept and 2 rows are removed.
  ASSERT_EQ(s.partitions[0].reclaim([&](const auto&, const auto&) { return row++ % 2 == 0; }).rows, 2u);
  const auto after = rows_of(s)[0];
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    // Survivor j is old row 2j, so it holds single_bit(2j) with coefficient 2j.
    EXPECT_EQ(after[j].first, algebra::BasisString<1>::single_bit(2 * j));
    EXPECT_EQ(after[j].second, 2.0 * j);
  }
}

TEST(TruncationSweep, CeilingLeavesThePartitionAsItWas) {
  auto s = PartitionedStore<double, 1>::with_inline_positions(8, 1, 4);
  // Six rows with coefficients 1 to 6; a cutoff of 2.0 removes only the first.
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(s.add(algebra::BasisString<1>::single_bit(i), 1.0 + i).ok());
  auto& p = s.partitions[0];
  p.reset_pending();
  // Marks row 2 as pending with value 9.0, to check that the refused sweep leaves it in place.
  p.hold_back(2, 9.0);
  const auto before = rows_of(s);
  // Lowers the row ceiling to 3 for this scope only.
  storage::ScopedRowCeiling ceiling(3);
  EmitCutoff cutoff;
  cutoff.coeff_cutoff = 2.0;  // keeps five rows: more than the lowered ceiling allows
  // The sweep reports hitting the ceiling instead of rebuilding, so rows and the pending list must
  // equal the snapshot.
  EXPECT_TRUE(s.reclaim<pauli::PauliAlgebra>(cutoff).ceiling);
  EXPECT_TRUE(same_rows(rows_of(s), before));
  EXPECT_EQ(test::row_list(p.pending_rows), std::vector<std::uint32_t>{2});
}

/// A store of random terms (some of weight above n_units) for the noise tests.
template <class C>
auto noisy_store(std::size_t partitions, std::size_t count) {
  // A table over 5 units holds keys that reach 8 qubits, so some keys have weight above the
  // table's units.
  auto s = PartitionedStore<C, 1>::with_inline_positions(5, partitions, 8);
  std::mt19937_64 rng(9);
  auto terms = test::random_terms<1>(rng, count, 8);  // keys reach 8 qubits; the table covers 5
  // An identity key with -0.0 checks that scaling keeps a signed zero's bits.
  terms.emplace_back(algebra::BasisString<1>{}, -0.0);
  // The template keyword is needed because the store type depends on C.
  EXPECT_TRUE(s.template load_initial<pauli::PauliAlgebra>(terms, EmitCutoff{}).ok());
  return s;
}

TEST(NoiseScaling, WeightTableScalesEveryCoefficientByItsEntry) {
  // Entries for weights 0 to 5; 0.0 zeroes a coefficient, -1.0 flips its sign, and weights past 5
  // take the last entry.
  const std::vector<double> table = {1.0, 0.9, 0.5, 0.25, 0.0, -1.0};
  const auto check = [&](auto tag) {
    using C = decltype(tag);
    for (const Mode mode : {Mode{1, 1}, Mode{3, 3}, Mode{3, 2}})
    for (const std::uint64_t road : kRoads) {
      const ScopedInlineWork scoped(road);
      runtime::ThreadPool pool(mode.threads);
      auto s = noisy_store<C>(mode.partitions, 200);
      const auto before = rows_of(s);
      pool.run([&] { s.template scale_by_weight<pauli::PauliAlgebra>(table); });
      const auto after = rows_of(s);
      ASSERT_EQ(after.size(), before.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(after[i].size(), before[i].size());
        for (std::size_t j = 0; j < before[i].size(); ++j) {
          const std::uint32_t w = pauli::PauliAlgebra::weight(before[i][j].first, 5);
          // The factor is rounded to C first, then multiplied in C.
          const C expected = before[i][j].second * static_cast<C>(table[std::min<std::size_t>(w, table.size() - 1)]);
          EXPECT_EQ(after[i][j].first, before[i][j].first);
          EXPECT_EQ(std::memcmp(&after[i][j].second, &expected, sizeof(C)), 0);
        }
      }
    }
  };
  // The tag's type selects the coefficient type: double here, float in the next call.
  check(0.0);
  check(0.0f);

  // 3.0f times 0.9 rounded to a float first gives the float just below 2.7.
  auto f = PartitionedStore<float, 1>::with_inline_positions(1, 1, 2);
  auto d = PartitionedStore<double, 1>::with_inline_positions(1, 1, 2);
  algebra::BasisString<1> x;
  x.set(0);
  ASSERT_TRUE(f.add(x, 3.0f).ok());
  ASSERT_TRUE(d.add(x, 3.0).ok());
  const double t[] = {1.0, 0.9};
  f.scale_by_weight<pauli::PauliAlgebra>(t);
  d.scale_by_weight<pauli::PauliAlgebra>(t);
  // 0.9 rounds to the float 0.89999998, and 3.0f times it gives 2.6999998f.
  EXPECT_EQ(f.partitions[0].coeffs[0], 2.6999998f);
  // The double store multiplies by the unrounded 0.9.
  EXPECT_EQ(d.partitions[0].coeffs[0], 3.0 * 0.9);
}

TEST(NoiseScaling, KeyKernelIsAskedPerChunkAndScalesByItsFactors) {
  for (const Mode mode : {Mode{1, 1}, Mode{3, 3}, Mode{2, 3}})
  for (const std::uint64_t road : kRoads) {
    const ScopedInlineWork scoped(road);
    runtime::ThreadPool pool(mode.threads);
    test::KeyNoiseKernel kernel;
    auto s = noisy_store<float>(mode.partitions, 3000);
    const auto before = rows_of(s);
    // Layer 4 is passed through, and each factor_batch call must report that layer.
    pool.run([&] { s.scale_by_key<pauli::PauliAlgebra>(kernel, 4, 7); });
    const auto after = rows_of(s);
    std::size_t chunks = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      // Expected chunks: each partition contributes ceil(rows / 1024), so 1500 rows would give 2.
      chunks += (before[i].size() + 1023) / 1024;
      for (std::size_t j = 0; j < before[i].size(); ++j) {
        const float expected =
            before[i][j].second * static_cast<float>(test::KeyNoiseKernel::factor_of(before[i][j].first.data()));
        EXPECT_EQ(std::memcmp(&after[i][j].second, &expected, sizeof(float)), 0);
      }
    }
    EXPECT_EQ(kernel.batch_calls.load(), chunks);
    for (const std::uint32_t layer : kernel.layers) EXPECT_EQ(layer, 4u);
    // Chunk order is only predictable with one partition; with several, partitions may record in
    // any order.
    if (mode.partitions == 1) {
      const std::size_t n = before[0].size();
      EXPECT_EQ(kernel.chunk_sizes, (std::vector<std::size_t>{1024, 1024, n - 2048}));
    }
  }
}

/// A layer-dependent plug-in: factor = 1 - 0.1 * weight - 0.01 * layer; records every call.
class LayerKernel final : public policy::NoiseKernel {
 public:
  // Returning 2 makes the engine ask factor per weight and layer, never factor_batch.
  std::uint32_t depends() const noexcept override { return 2; }
  double factor(const policy::TermView& v) const override {
    calls.push_back(v);
    // Weight 3 on layer 2 gives 1 - 0.3 - 0.02 = 0.68.
    return 1.0 - 0.1 * v.weight - 0.01 * v.layer_index;
  }
  void factor_batch(std::uint32_t, std::span<const std::uint64_t>, std::size_t, std::span<const std::uint32_t>,
                    std::uint64_t, std::uint32_t, std::uint32_t, std::span<double>) const override {
    ADD_FAILURE() << "a layer kernel is asked per weight only";
  }
  // Mutable so the const factor can record; the test expects the calls in weight order within each
  // layer.
  mutable std::vector<policy::TermView> calls;
};

/// A Python-like per-term model: runs the pass directly and fails at a chosen call.
class Callback final : public policy::TermNoiseCallback {
 public:
  explicit Callback(std::size_t fail_at) : fail_at_(fail_at) {}
  // Counts how often the engine takes the lock and runs the pass on the calling thread.
  void run_locked(const std::function<void()>& pass) const override {
    ++locks;
    pass();
  }
  double factor(const policy::TermView& v) const override {
    // Throws on call number fail_at_ (counting from 0), after that many keys were recorded.
    if (seen.size() == fail_at_) throw std::runtime_error("model failed");
    seen.push_back(algebra::BasisString<1>{});
    // Only the first key word is copied, which suffices for one-word keys.
    std::memcpy(seen.back().data(), v.words, sizeof(std::uint64_t));
    return 0.5;
  }
  mutable std::size_t locks = 0;
  mutable std::vector<algebra::BasisString<1>> seen;

 private:
  std::size_t fail_at_;
};

TEST(NoiseScaling, LayerNoiseStepHandlesEveryResolvedKind) {
  runtime::ThreadPool pool(3);
  std::vector<double> layer_table;

  // A layer-dependent plug-in is asked n_units + 1 times per layer, even for an empty store.
  auto empty = PartitionedStore<double, 1>::with_inline_positions(4, 3, 8);
  auto layered = std::make_shared<LayerKernel>();
  const policy::ResolvedNoise by_layer = policy::NoiseLayerKernel{layered};
  for (std::uint32_t layer = 0; layer < 3; ++layer)
    pool.run([&] { empty.apply_noise<pauli::PauliAlgebra>(by_layer, layer_table, layer, 3); });
  // Three layers over the 4-unit store give 5 weights (0 to 4) each: 15 calls, with no key words
  // in any view.
  ASSERT_EQ(layered->calls.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(layered->calls[i].weight, i % 5);
    EXPECT_EQ(layered->calls[i].layer_index, i / 5);
    EXPECT_EQ(layered->calls[i].n_layers, 3u);
    EXPECT_EQ(layered->calls[i].n_words, 0u);
    EXPECT_EQ(layered->calls[i].n_units, 4u);
  }

  // The layer table and a fixed table give the same coefficients as scaling directly.
  auto a = noisy_store<double>(3, 100);
  auto b = noisy_store<double>(3, 100);
  // On layer 2 the plug-in gives 1 - 0.1w - 0.02 for each weight, and apply_noise writes that
  // table into layer_table.
  pool.run([&] { a.apply_noise<pauli::PauliAlgebra>(by_layer, layer_table, 2, 3); });
  const std::vector<double> expected_table = {1.0 - 0.02, 0.9 - 0.02, 0.8 - 0.02, 0.7 - 0.02, 0.6 - 0.02, 0.5 - 0.02};
  pool.run([&] { b.apply_noise<pauli::PauliAlgebra>(policy::NoiseWeightTable{expected_table}, layer_table, 2, 3); });
  EXPECT_EQ(layer_table, expected_table);
  // Identical rows show that the plug-in table and a fixed table take the same scaling path.
  EXPECT_TRUE(same_rows(rows_of(a), rows_of(b)));

  // A key-reading plug-in goes through the chunked batch path.
  auto keyed = std::make_shared<test::KeyNoiseKernel>();
  auto c = noisy_store<double>(3, 100);
  pool.run([&] { c.apply_noise<pauli::PauliAlgebra>(policy::NoiseKeyKernel{keyed}, layer_table, 1, 3); });
  // Each of the 3 partitions holds under 1024 of the 100 terms, so each asks for one batch.
  EXPECT_EQ(keyed->batch_calls.load(), 3u);

  // A per-term model: one locked pass, partitions then rows; an error leaves the terms visited
  // before it scaled and the rest untouched.
  auto d = noisy_store<double>(3, 100);
  const auto before = rows_of(d);
  // The 21st factor call throws, so exactly 20 terms are scaled by 0.5 before the exception leaves
  // pool.run.
  auto cb = std::make_shared<Callback>(20);
  EXPECT_THROW(pool.run([&] { d.apply_noise<pauli::PauliAlgebra>(policy::NoisePerTermCallback{cb}, layer_table, 0, 3); }),
               std::runtime_error);
  EXPECT_EQ(cb->locks, 1u);
  const auto after = rows_of(d);
  // k counts rows across partitions in order, the order in which the single locked pass visits
  // them.
  std::size_t k = 0;
  for (std::size_t i = 0; i < before.size(); ++i)
    for (std::size_t j = 0; j < before[i].size(); ++j, ++k) {
      if (k < 20) {
        EXPECT_EQ(cb->seen[k], before[i][j].first);
        EXPECT_EQ(after[i][j].second, before[i][j].second * 0.5);
      } else {
        EXPECT_EQ(std::memcmp(&after[i][j].second, &before[i][j].second, sizeof(double)), 0);
      }
    }
}

}  // namespace
}  // namespace tarvex::engine
