/*
 * Tests the Pauli propagation engine: how keys convert between basis strings, stored rows and
 * PauliStrings, how progress ticks are spaced, what each gate record holds, how discards are
 * counted, the row-ceiling error, register checks, reading final terms through the Clifford frame,
 * and that a run does not depend on its partition count. The `pauli` and `gate` helpers build
 * one-word strings and gates. `Fixture` owns the truncation config, a one-thread pool, the initial
 * state and the progress hook. `settings` points a RunSettings at these members, so a Fixture must
 * outlive every run that uses its settings.
 */
#include "pauli/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/runtime/pool.h"
#include "final_terms_test.h"
#include "core/storage/operator_index.h"
#include "pauli/termsum.h"

namespace tarvex::pauli {
namespace {

// Builds a string from a single 64-bit word per plane, so only qubits 0 through 63 can be set.
PauliString pauli(std::uint64_t x, std::uint64_t z, std::uint64_t n) {
  return PauliString::make(algebra::Bitset::from_slice(std::vector<std::uint64_t>{x}),
                           algebra::Bitset::from_slice(std::vector<std::uint64_t>{z}), n);
}

// The optional index becomes the gate record's `qiskit_gate_idx`, as the gate-record test checks
// with 7 and 9.
Gate gate(PauliString g, double angle, std::optional<std::uint64_t> idx = std::nullopt) {
  return Gate{idx, std::move(g), angle};
}

// Bundles what RunSettings refers to by address: truncation, a one-thread pool, the initial state,
// the progress hook, and the ticks a hook callback records.
struct Fixture {
  policy::TruncationConfig truncation;
  runtime::ThreadPool pool{1};
  std::vector<std::uint64_t> state;
  tarvex::engine::ProgressHook hook;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ticks;

  // `logged` switches only the gate records; term counts and final terms are always collected, and
  // the returned settings hold raw pointers into this Fixture.
  engine::RunSettings settings(std::uint64_t n, bool logged = true) {
    engine::RunSettings s;
    s.register_size = n;
    s.truncation = &truncation;
    s.pool = &pool;
    s.initial_state = &state;
    s.switches.record_gates = logged;
    s.switches.record_term_counts = true;
    s.switches.collect_final_terms = true;
    return s;
  }
};

// A final key becomes the masks and hash of the string it stands for, qubits past the register
// dropped; the string from_basis_string builds is the oracle.
TEST(PauliEngine, FinalKeysStoreAsTheirStrings) {
  std::mt19937_64 rng(3);
  // The sizes cover the empty register and the edges of 32- and 64-bit words up to the 2048-qubit
  // limit.
  for (const std::uint64_t n : {0u, 1u, 31u, 32u, 33u, 64u, 100u, 2048u}) {
    // At least one word, so that n = 0 still has an output word to compare.
    const std::size_t words = std::max<std::size_t>((n + 63) / 64, 1);
    // The width is clamped to 1 because `width_for_units(0)` would give no words for the empty
    // register.
    algebra::dispatch_width(std::max<std::size_t>(algebra::width_for_units(n), 1), [&]<std::size_t W>() {
      for (int k = 0; k < 40; ++k) {
        algebra::BasisString<W> key;
        // Every fourth key is all zero, other odd k are sparse (rng & rng), and other even k are
        // dense random; bits past n are left in so that `planes` must drop them.
        for (std::size_t j = 0; j < W; ++j) key.words[j] = k % 4 == 0 ? 0 : rng() & (k % 2 ? rng() : ~std::uint64_t{0});
        // Both planes start as all ones, so any word that `planes` fails to overwrite shows up as
        // a mismatch.
        std::vector<std::uint64_t> x(words, ~std::uint64_t{0}), z(words, ~std::uint64_t{0});
        const std::uint64_t h = PauliEngineTraits::planes<W>(key, n, x, z);
        const PauliString s = from_basis_string<W>(key, n);
        EXPECT_EQ(h, s.hash()) << "n " << n << " key " << k;
        for (std::size_t j = 0; j < words; ++j) {
          EXPECT_EQ(x[j], s.x.word(j)) << "n " << n << " key " << k << " word " << j;
          EXPECT_EQ(z[j], s.z.word(j)) << "n " << n << " key " << k << " word " << j;
        }
      }
      return 0;
    });
  }
}

// The engine reads a stored row's positions into a key; the key of the string the row decodes
// to is the oracle.
TEST(PauliEngine, StoredRowsGiveTheStringsKeys) {
  std::mt19937_64 rng(11);
  for (const std::uint64_t n : {1u, 31u, 32u, 33u, 64u, 100u, 2048u}) {
    const std::size_t words = (n + 63) / 64;
    std::vector<std::pair<PauliString, double>> strings;
    for (int k = 0; k < 40; ++k) {
      std::vector<std::uint64_t> x(words), z(words);
      for (std::size_t j = 0; j < words; ++j) {
        // Sparse and dense rows, every qubit inside the register.
        const std::uint64_t keep = 64 * (j + 1) <= n ? ~std::uint64_t{0} : (std::uint64_t{1} << (n % 64)) - 1;
        x[j] = rng() & (k % 2 ? rng() & rng() : ~std::uint64_t{0}) & keep;
        z[j] = rng() & (k % 3 ? rng() & rng() : ~std::uint64_t{0}) & keep;
      }
      strings.emplace_back(PauliString::make(algebra::Bitset::from_slice(x), algebra::Bitset::from_slice(z), n), 1.0);
    }
    const storage::TermStore<double> store = term_sum_from_pairs<double>(std::move(strings), n);
    const auto rows = storage::TermRows<double>::of(store);
    // Scratch space for `decode_term`: one plane of `store.words` words each for x and z.
    std::vector<std::uint64_t> buffer(2 * store.words);
    // No clamp is needed here because every n in this test is at least 1.
    algebra::dispatch_width(algebra::width_for_units(n), [&]<std::size_t W>() {
      for (std::size_t m = 0; m < rows.rows(); ++m)
        EXPECT_TRUE(PauliEngineTraits::key_of_row<W>(rows.row(m), rows.plane_width) ==
                    PauliEngineTraits::key<W>(store.decode_term<PauliBasis>(m, buffer)))
            << "n " << n << " row " << m;
      return 0;
    });
  }
}

// Ticks report the gates processed since the previous tick, with a final partial tick for the
// rest; e.g. 10 gates every 3 gives 3, 3, 3, 1, and no gates gives no tick.
TEST(PauliEngine, ProgressTicksInStepsAndRemainder) {
  const struct {
    std::size_t gates;
    std::uint64_t every;
    std::vector<std::uint64_t> ticks;
  } cases[] = {
      {10, 3, {3, 3, 3, 1}}, {10, 5, {5, 5}}, {4, 1, {1, 1, 1, 1}}, {0, 4, {}}, {3, 7, {3}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.hook.every = c.every;
    f.hook.tick = [&](std::uint64_t n, std::uint64_t terms) { f.ticks.emplace_back(n, terms); };
    Layers layers(2);
    // Gates alternate between the two layers. An X rotation sends the Z observable into Z and Y,
    // so after the first gate two terms are live, which each tick asserts.
    for (std::size_t i = 0; i < c.gates; ++i) layers[i % 2].push_back(gate(pauli(1, 0, 1), 0.3));
    auto s = f.settings(1);
    s.progress = &f.hook;
    const std::vector<std::pair<PauliString, double>> terms{{pauli(0, 1, 1), 1.0}};
    const auto out = run<double>(terms, layers, s);
    std::vector<std::uint64_t> got;
    // Each tick's first value is the step size, not a running total.
    for (const auto& [n, terms_live] : f.ticks) {
      got.push_back(n);
      EXPECT_EQ(terms_live, 2u);
    }
    EXPECT_EQ(got, c.ticks) << c.gates << "/" << c.every;
  }
}

TEST(PauliEngine, GateRecordsOnEveryRoad) {
  // Observable a·Z + b·Y on one qubit, coefficient cutoff 0.05.
  Fixture f;
  f.truncation.coefficient = 0.05;
  const double theta = 0.1;  // sin θ ≈ 0.0998
  const std::vector<std::pair<PauliString, double>> terms{{pauli(0, 1, 1), 0.3}, {pauli(1, 1, 1), 0.9}};
  // Layers in processing order:
  //  0: X by θ     scan: Z's branch (0.03) is held back, Y's (0.09) reaches Z and revives it
  //  1: Z by π/2   folded into the Clifford frame
  //  2: X by π     cosine only
  //  3: Z by θ     scan through the frame
  Layers layers{{gate(pauli(1, 0, 1), theta, 7)},
                {gate(pauli(0, 1, 1), std::numbers::pi / 2), gate(pauli(1, 0, 1), std::numbers::pi, 9)},
                {gate(pauli(0, 1, 1), theta)}};
  // Three layers hold four gates, so there is one record per gate rather than per layer.
  const auto out = run<double>(terms, layers, f.settings(1));
  ASSERT_TRUE(out);
  const auto& r = out->gate_records;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].qiskit_gate_idx, std::optional<std::uint64_t>(7));
  EXPECT_EQ(r[2].qiskit_gate_idx, std::optional<std::uint64_t>(9));
  EXPECT_FALSE(r[1].qiskit_gate_idx);
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].gate_idx, i);
    // Discards do not reduce `terms_after`; it is always `terms_before` plus `terms_gained`.
    EXPECT_EQ(r[i].terms_after, r[i].terms_before + r[i].terms_gained);
    EXPECT_EQ(r[i].terms_after, out->n_terms[i]);
    EXPECT_GE(r[i].elapsed_ms, 0.0);
  }
  EXPECT_EQ(r[0].layer_idx, 0u);
  EXPECT_EQ(r[1].layer_idx, 1u);
  // The last gate is in layer 2, because layer 1 holds gates 1 and 2.
  EXPECT_EQ(r[3].layer_idx, 2u);
  // Gate 0: one branch held back and revived in the same gate.
  EXPECT_EQ(r[0].terms_discarded, 1u);
  // The held-back branch counts as a discard, but since it was revived no coefficient weight is
  // lost.
  EXPECT_EQ(r[0].discarded_coeff_l1, 0.0);
  EXPECT_EQ(r[0].discarded_coeff_max, 0.0);
  // Fold and cosine-only gates: nothing gained, nothing discarded.
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(r[i].terms_gained, 0u);
    EXPECT_EQ(r[i].terms_discarded, 0u);
    EXPECT_EQ(r[i].discarded_coeff_l1, 0.0);
    EXPECT_EQ(r[i].discarded_coeff_max, 0.0);
  }
  // With the Fixture's one-thread pool the run uses a single partition.
  EXPECT_EQ(out->phase_stats.partitions, 1u);
  EXPECT_EQ(out->phase_stats.inline_positions, 2u);
}

TEST(PauliEngine, DiscardedBranchesAreAccounted) {
  Fixture f;
  f.truncation.coefficient = 0.05;
  // Z alone under X by θ: its branch 0.3·sin θ ≈ 0.03 has nowhere to go and is discarded.
  const std::vector<std::pair<PauliString, double>> terms{{pauli(0, 1, 1), 0.3}};
  // The Z gate by π commutes with Z, so only the X gate by 0.1 branches: 0.3·sin 0.1 ≈ 0.02995 <
  // 0.05 is dropped, and the 0.3·cos 0.1 part remains.
  Layers layers{{gate(pauli(0, 1, 1), std::numbers::pi)}, {gate(pauli(1, 0, 1), 0.1)}};
  const auto out = run<double>(terms, layers, f.settings(1));
  const auto& r = out->gate_records;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].terms_discarded, 0u);  // Z commutes with the Z gate processed first
  EXPECT_EQ(r[1].terms_discarded, 1u);
  EXPECT_DOUBLE_EQ(r[1].discarded_coeff_l1, 0.3 * std::sin(0.1));
  EXPECT_DOUBLE_EQ(r[1].discarded_coeff_max, 0.3 * std::sin(0.1));
  EXPECT_EQ(out->n_terms, (std::vector<std::uint64_t>{1, 1}));
  // The discarded branch is accounted in the gate record, not in `terms_below_cutoff`.
  EXPECT_EQ(out->terms_below_cutoff, 0u);
  EXPECT_EQ(out->phase_stats.declined, 1u);
  EXPECT_EQ(out->phase_stats.visited, 1u);
}

TEST(PauliEngine, RowCeilingEndsTheRun) {
  // The expected error text is fixed, whatever ceiling is actually in force.
  const std::string msg = "operator index reached the TermIndex ceiling (~2^32 terms in one partition)";
  // Lowers the per-partition row ceiling to 2 for the rest of this scope.
  storage::ScopedRowCeiling ceiling(2);
  Fixture f;
  // Loading three distinct terms into one partition.
  const std::vector<std::pair<PauliString, double>> three{
      {pauli(0, 1, 2), 1.0}, {pauli(0, 2, 2), 1.0}, {pauli(0, 3, 2), 1.0}};
  try {
    // Three distinct terms exceed the ceiling of 2 while they are being loaded, before any gate
    // runs.
    run<double>(three, Layers{}, f.settings(2));
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
  // X, then XX: the second gate needs four rows.
  const std::vector<std::pair<PauliString, double>> one{{pauli(0, 1, 2), 1.0}};
  // Z on qubit 0 under X becomes Z and Y (two rows, which fits); both anticommute with X0X1, so
  // the second gate would produce four rows.
  Layers layers{{gate(pauli(1, 0, 2), 0.3)}, {gate(pauli(3, 0, 2), 0.3)}};
  try {
    run<double>(one, layers, f.settings(2));
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

TEST(PauliEngine, RefusesLargeRegistersAndOutsideGates) {
  Fixture f;
  // Registers above 2048 qubits make `run` return an empty result instead of throwing.
  EXPECT_FALSE(run<float>({}, Layers{}, f.settings(2049)));
  EXPECT_TRUE(run<float>({}, Layers{}, f.settings(2048)));
  // The generators are built with 3 qubits but the register has 2; the second gate sets qubit 2,
  // so the error names gate 1 and qubit 2.
  Layers layers{{gate(pauli(1, 0, 3), 0.3), gate(pauli(4, 0, 3), 0.3)}};
  try {
    run<double>({}, layers, f.settings(2));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "tarvex: gate 1 acts on qubit 2 outside the observable's 2 qubits");
  }
  // Bits past the generator's own qubit count act, in either plane; an empty register refuses nothing.
  for (const auto& [g, n, msg] : std::vector<std::tuple<PauliString, std::uint64_t, std::string>>{
           {pauli(0b1000, 0b0001, 3), 3, "tarvex: gate 0 acts on qubit 3 outside the observable's 3 qubits"},
           {pauli(1, 1ull << 40, 2), 40, "tarvex: gate 0 acts on qubit 40 outside the observable's 40 qubits"},
           {pauli(1ull << 63, 1ull << 62, 64), 62, "tarvex: gate 0 acts on qubit 62 outside the observable's 62 qubits"}}) {
    try {
      // Arguments are the generator, the gate index used in the message, and the register size.
      check_register(g, 0, n);
      ADD_FAILURE() << msg;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  }
  // Qubit 3 lies inside a 4-qubit register, even though the generator itself claims only 2 qubits.
  EXPECT_NO_THROW(check_register(pauli(1 | 8, 0, 2), 0, 4));
  EXPECT_NO_THROW(check_register(pauli(0, 1ull << 63, 64), 0, 0));
}

TEST(PauliEngine, FinalTermsCarryTheFrameAndTheRegister) {
  // X on qubit 0 under Z by π/2 (folded): -Y; the read-out applies the frame.
  Fixture f;
  const std::vector<std::pair<PauliString, double>> terms{{pauli(1, 0, 3), 2.0}};
  Layers layers{{gate(pauli(0, 1, 3), std::numbers::pi / 2)}};
  const auto out = run<float>(terms, layers, f.settings(3));
  ASSERT_TRUE(out && out->final_store);
  const auto finals = test::final_terms<PauliBasis>(*out);
  ASSERT_EQ(finals.size(), 1u);
  // `pauli(1, 1, 3)` is Y on qubit 0; the sign −2 comes from the frame turning X into −Y.
  EXPECT_EQ(finals[0].first, pauli(1, 1, 3));
  EXPECT_EQ(finals[0].first.n_qubits, 3u);
  EXPECT_EQ(finals[0].second, -2.0f);
  // The only gate was folded into the frame, so no scan visited any term.
  EXPECT_EQ(out->phase_stats.visited, 0u);
}

TEST(PauliEngine, PartitionCountChangesOnlyTheOrder) {
  // A random circuit with quarter turns, truncation and per-layer noise on 1 and 4 partitions.
  // Without gate records the claims step skips its discard sums: the run is the same, bit for bit.
  std::mt19937_64 rng(5);
  const std::uint64_t n = 40;
  auto random_string = [&](int max_weight) {
    std::uint64_t x = 0, z = 0;
    // Draws between 1 and `max_weight` positions; positions can repeat, so the actual weight may
    // be lower.
    const int w = 1 + static_cast<int>(rng() % max_weight);
    for (int i = 0; i < w; ++i) {
      // k in 1..3 selects X (x bit), Z (z bit) or Y (both bits) on qubit q, with q < 40 so the
      // shift stays within one word.
      const std::uint64_t q = rng() % n, k = 1 + rng() % 3;
      x |= (k & 1) << q;
      z |= (k >> 1) << q;
    }
    return pauli(x, z, n);
  };
  Layers layers(8);
  for (auto& layer : layers)
    for (int g = 0; g < 6; ++g)
      layer.push_back(gate(random_string(3), rng() % 3 == 0 ? std::numbers::pi / 2 : 0.2 + 0.1 * g));
  std::vector<std::pair<PauliString, double>> terms;
  for (int i = 0; i < 5; ++i) terms.emplace_back(random_string(4), 0.5 + i);
  const policy::ResolvedNoise noise = policy::NoiseWeightTable{std::vector<double>(n + 1, 0.99)};

  std::vector<std::vector<std::pair<PauliString, double>>> finals;
  std::vector<double> values;
  // The partition count follows the thread count, as the assertion inside the loop checks.
  for (std::size_t threads : {1, 4}) {
    Fixture f;
    f.truncation.coefficient = 1e-3;
    // This local pool replaces the Fixture's one-thread pool for this pass.
    runtime::ThreadPool pool(threads);
    auto s = f.settings(n);
    s.pool = &pool;
    s.noise = &noise;
    const auto out = run<double>(terms, layers, s);
    ASSERT_TRUE(out && out->final_store);
    EXPECT_EQ(out->phase_stats.partitions, threads);
    values.push_back(out->expectation_value);
    finals.push_back(test::final_terms<PauliBasis>(*out));
    double discarded = 0.0;
    for (const auto& r : out->gate_records) discarded += r.discarded_coeff_l1;
    // A nonzero discard sum shows that truncation actually fired, so comparing the results means
    // something.
    EXPECT_GT(discarded, 0.0);

    const auto unlogged = run<double>(terms, layers, [&] {
      auto u = s;
      u.switches.record_gates = false;
      return u;
    }());
    ASSERT_TRUE(unlogged && unlogged->final_store);
    EXPECT_TRUE(unlogged->gate_records.empty());
    // `bit_cast` compares the exact bits, not merely a close value.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(unlogged->expectation_value), std::bit_cast<std::uint64_t>(values.back()));
    EXPECT_EQ(test::final_terms<PauliBasis>(*unlogged), finals.back());
    EXPECT_EQ(unlogged->phase_stats.declined, out->phase_stats.declined);
  }
  // Across partition counts only closeness is required, because the order of summation differs.
  EXPECT_NEAR(values[0], values[1], 1e-12);
  ASSERT_EQ(finals[0].size(), finals[1].size());
  // More than 50 final terms keep the term-by-term comparison from being trivial.
  ASSERT_GT(finals[0].size(), 50u);
  for (const auto& [s, c] : finals[0]) {
    // A linear search is used because the order of the final terms changes with partitioning.
    const auto it = std::find_if(finals[1].begin(), finals[1].end(), [&](const auto& t) { return t.first == s; });
    ASSERT_NE(it, finals[1].end());
    EXPECT_NEAR(it->second, c, 1e-12);
  }
}

}  // namespace
}  // namespace tarvex::pauli
