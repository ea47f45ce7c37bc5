/*
 * Runs the Majorana engine end to end. Random two-mode rotations applied to a sum of single modes
 * are checked against the same Givens rotations done by hand on a dense coefficient vector. Keys
 * built from stored rows are compared with the keys of the decoded monomials, and registers and
 * gates outside the accepted range must be refused with a ValueError. Each run takes its settings
 * from a Fixture whose truncation config and initial state must outlive the call, because the
 * settings hold only pointers to them.
 */
#include "majorana/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/runtime/pool.h"
#include "final_terms_test.h"
#include "majorana/termsum.h"

namespace tarvex::majorana {
namespace {

// Words are sized n_modes/64 + 1, so modes past n_modes still fit as long as they fall within
// those words.
MajoranaMonomial modes(std::vector<std::uint64_t> list, std::uint64_t n_modes) {
  std::vector<std::uint64_t> words(n_modes / 64 + 1, 0);
  for (const std::uint64_t m : list) words[m / 64] |= std::uint64_t{1} << (m % 64);
  return MajoranaMonomial::from_modes(algebra::Bitset::from_slice(words), n_modes);
}

// settings() stores pointers into these members, so the fixture must outlive every run that uses
// them; the initial state starts empty.
struct Fixture {
  policy::TruncationConfig truncation;
  std::vector<std::uint64_t> state;

  engine::RunSettings settings(runtime::ThreadPool& pool, std::uint64_t n_modes) {
    engine::RunSettings s;
    s.register_size = n_modes;
    s.truncation = &truncation;
    s.pool = &pool;
    s.initial_state = &state;
    // These switches make the run fill in the term counts, the final store and the gate records
    // that the checks read.
    s.switches.record_term_counts = true;
    s.switches.collect_final_terms = true;
    s.switches.record_gates = true;
    return s;
  }
};

/// Rotations about i·γa·γb keep a linear combination of single modes linear: the Heisenberg map
/// turns (γa, γb) by the gate's angle, so the coefficient vector follows Givens rotations. Quarter
/// turns are folded into the frame, half turns scale in place, the rest scan and exchange.
template <class C>
void check_givens(std::uint64_t n_sites, std::size_t threads, std::uint32_t seed) {
  const std::uint64_t n_modes = 2 * n_sites;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> mode(0, n_modes - 1);
  std::uniform_real_distribution<double> uni(-std::numbers::pi, std::numbers::pi);
  // Quarter and half turns, so those paths run alongside generic angles.
  const double special[] = {std::numbers::pi / 2, -std::numbers::pi / 2, std::numbers::pi};

  std::vector<double> v(n_modes, 0.0);
  std::vector<std::pair<MajoranaMonomial, double>> terms;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t j = mode(rng);
    // Rounding through C first gives the float runs and the reference the same starting
    // coefficients.
    const double c = static_cast<double>(static_cast<C>(uni(rng)));
    terms.emplace_back(modes({j}, n_modes), c);
    v[j] += c;
  }
  // The 24 gates are dealt round-robin over 6 layers, four per layer.
  Layers layers(6);
  for (std::size_t i = 0; i < 24; ++i) {
    std::uint64_t a = mode(rng), b = mode(rng);
    while (b == a) b = mode(rng);
    // Every fourth gate takes a special angle, cycling through π/2, −π/2 and π.
    const double theta = i % 4 == 3 ? special[(i / 4) % 3] : uni(rng);
    layers[i % 6].push_back(Gate{std::nullopt, modes({a, b}, n_modes), theta});
  }
  // Processing order: the last layer's last gate first.
  for (const auto& layer : layers) {
    for (const Gate& g : layer) {
      const auto set = g.generator.modes;
      std::uint64_t a = n_modes, b = 0;
      for (std::uint64_t m = 0; m < n_modes; ++m)
        if (set.test(m)) (a == n_modes ? a : b) = m;
      const double c = std::cos(g.angle), s = std::sin(g.angle);
      const double va = v[a], vb = v[b];
      // The Heisenberg map rotates the pair (v_a, v_b) by the gate's angle.
      v[a] = c * va - s * vb;
      v[b] = s * va + c * vb;
    }
  }

  Fixture f;
  runtime::ThreadPool pool(threads);
  const auto out = run<C>(terms, layers, f.settings(pool, n_modes));
  ASSERT_TRUE(out && out->final_store);
  std::vector<double> got(n_modes, 0.0);
  // Every final term must still be a single mode on the full register; repeats of a mode are
  // summed.
  for (const auto& [m, c] : test::final_terms<MajoranaBasis>(*out)) {
    ASSERT_EQ(m.length(), 1u);
    ASSERT_EQ(m.n_modes, n_modes);
    for (std::uint64_t j = 0; j < n_modes; ++j)
      if (m.modes.test(j)) got[j] += static_cast<double>(c);
  }
  // Float runs build up rounding error over 24 rotations, hence the looser bound.
  const double tol = sizeof(C) == 4 ? 1e-5 : 1e-12;
  for (std::uint64_t j = 0; j < n_modes; ++j) EXPECT_NEAR(got[j], v[j], tol) << n_sites << " " << threads << " " << j;
  // Lone modes have Fock value 0.
  EXPECT_EQ(out->expectation_value, 0.0);
  // One partition per pool thread.
  EXPECT_EQ(out->phase_stats.partitions, threads);
  EXPECT_EQ(out->gate_records.size(), 24u);
}

// A stored row also holds its derived plane; only the modes make the key, as for the monomial.
TEST(MajoranaEngine, StoredRowsGiveTheMonomialsKeys) {
  std::mt19937_64 rng(5);
  // Sizes around word boundaries, up to 4096, the largest register the engine accepts.
  for (const std::uint64_t n_modes : {2u, 64u, 66u, 130u, 4096u}) {
    std::vector<std::pair<MajoranaMonomial, double>> monomials;
    for (int k = 0; k < 40; ++k) {
      std::vector<std::uint64_t> list;
      // Odd k keeps each mode with odds 1/2, even k with odds 1/9.
      for (std::uint64_t m = 0; m < n_modes; ++m)
        if (rng() % (k % 2 ? 2 : 9) == 0) list.push_back(m);
      monomials.emplace_back(modes(list, n_modes), 1.0);
    }
    const storage::TermStore<double> store = term_sum_from_pairs<double>(std::move(monomials), n_modes);
    const auto rows = storage::TermRows<double>::of(store);
    // Two planes per decoded row: the modes and the derived plane.
    std::vector<std::uint64_t> buffer(2 * store.words);
    // The key width is chosen from the register size.
    algebra::dispatch_width(algebra::width_for_units(MajoranaEngineTraits::units(n_modes)), [&]<std::size_t W>() {
      for (std::size_t m = 0; m < rows.rows(); ++m)
        EXPECT_TRUE(MajoranaEngineTraits::key_of_row<W>(rows.row(m), rows.plane_width) ==
                    MajoranaEngineTraits::key<W>(store.decode_term<MajoranaBasis>(m, buffer)))
            << "modes " << n_modes << " row " << m;
      return 0;
    });
  }
}

TEST(MajoranaEngine, LinearObservablesFollowGivensRotations) {
  // 3, 40 and 100 sites give 6, 80 and 200 modes, which fit in one, two and four words.
  for (const std::uint64_t n_sites : {3u, 40u, 100u}) {
    for (const std::size_t threads : {1u, 4u}) {
      check_givens<double>(n_sites, threads, static_cast<std::uint32_t>(n_sites + threads));
      check_givens<float>(n_sites, threads, static_cast<std::uint32_t>(7 * n_sites + threads));
    }
  }
}

TEST(MajoranaEngine, RefusesOddAndLargeRegistersAndOutsideGates) {
  Fixture f;
  runtime::ThreadPool pool(2);
  // Zero and even counts up to 4096 are accepted; odd counts and anything past 4096 are not.
  for (const auto& [n_modes, accepted] :
       std::vector<std::pair<std::uint64_t, bool>>{{0, true}, {7, false}, {4096, true}, {4097, false}, {4098, false}}) {
    EXPECT_EQ(run<double>({}, Layers{}, f.settings(pool, n_modes)).has_value(), accepted) << n_modes;
  }
  // Gates count in the order given (processing order); bits past a generator's own mode count act.
  Layers layers{{Gate{std::nullopt, modes({0}, 4), 0.3}, Gate{std::nullopt, modes({1, 5}, 2), 0.3}}};
  try {
    run<double>({}, layers, f.settings(pool, 4));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "tarvex: gate 1 acts on mode 5 outside the observable's 4 modes");
  }
  // Mode 3 fits in 4 modes and mode 64 does not fit in 64; with 0 as the last argument even mode
  // 100 passes.
  EXPECT_NO_THROW(check_register(modes({3}, 4), 0, 4));
  EXPECT_NO_THROW(check_register(modes({100}, 128), 0, 0));
  EXPECT_THROW(check_register(modes({64}, 128), 3, 64), ValueError);
}

}  // namespace
}  // namespace tarvex::majorana
