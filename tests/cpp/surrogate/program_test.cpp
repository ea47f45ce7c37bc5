/*
 * Checks that the compiled EvalProgram reproduces the tape's own evaluate_into bit for bit on
 * random tapes. It does so both for one set per run and for four sets interleaved as lanes. It
 * also checks that SurrogateModel::evaluate_batch matches evaluate for every set, at set counts
 * around the group size and under concurrent first use. The random tapes mix special values, so
 * signed zeros, infinities, NaN and denormals are all compared exactly through same.
 */
#include "surrogate/program.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

#include "core/runtime/pool.h"
#include "surrogate/model.h"

namespace tarvex::surrogate {
namespace {

using Op = CompiledOp;

/// A random tape over special values too: signed zeros, infinities and NaN.
CompiledCoeff random_tape(std::mt19937_64& rng, std::size_t n, std::uint32_t n_params) {
  const double specials[] = {0.0, -0.0, 1.0, -2.5, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 1e-310, 3.0};
  CompiledCoeff t;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Op 0 is forced to be a constant because the other kinds draw operands as rng() % i, which
    // would divide by zero at i == 0; every later op therefore reads only earlier slots.
    const unsigned kind = i == 0 ? 0 : static_cast<unsigned>(rng() % 5);
    const double c = specials[rng() % 8];
    switch (kind) {
      case 0: t.ops.push_back(Op::constant(c)); break;
      case 1: t.ops.push_back(Op::add(rng() % i, rng() % i)); break;
      case 2: t.ops.push_back(Op::scale(c, rng() % i)); break;
      case 3: t.ops.push_back(Op::cos(static_cast<std::uint32_t>(rng() % n_params), rng() % i)); break;
      default: t.ops.push_back(Op::sin(static_cast<std::uint32_t>(rng() % n_params), rng() % i)); break;
    }
  }
  return t;
}

// Compares bit patterns, so 0.0 and -0.0 differ, while any two NaNs match whatever their payload,
// since NaN never equals itself under ==.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b)); }

TEST(EvalProgram, ComputesExactlyWhatTheTapeComputes) {
  std::mt19937_64 rng(51);
  const double angles[] = {0.0, -0.0, 0.3, -2.0, std::numbers::pi / 2, 1e-300};
  for (int round = 0; round < 50; ++round) {
    const CompiledCoeff tape = random_tape(rng, 200, 3);
    const EvalProgram prog(tape);
    ASSERT_TRUE(prog.usable());
    std::vector<std::vector<double>> sets;
    for (int l = 0; l < 4; ++l) sets.push_back({angles[rng() % 6], angles[rng() % 6], angles[rng() % 6]});

    std::vector<double> lanes(7 * 4), trig, values4;
    std::vector<std::vector<double>> want(4);
    for (std::size_t l = 0; l < 4; ++l) {
      std::vector<double> t2;
      // The reference tape reads a cos and a sin per angle, interleaved as cos θ0, sin θ0, cos θ1,
      // and so on.
      for (double x : sets[l]) t2.insert(t2.end(), {std::cos(x), std::sin(x)});
      tape.evaluate_into(t2, want[l]);
      EvalProgram::fill_trig(sets[l], trig);
      // Three angles give seven trig entries, which is why the lane buffer above is sized 7 * 4.
      ASSERT_EQ(trig.size(), 7u);
      std::vector<double> values1;
      prog.run<1>(trig.data(), values1);
      // Program slot s + kFirstSlot holds what tape op s computes.
      for (std::size_t s = 0; s < tape.size(); ++s) ASSERT_TRUE(same(values1[s + EvalProgram::kFirstSlot], want[l][s])) << s;
      // Transposes into lane-major order: entry t of set l sits at t * 4 + l, the layout that
      // run<4> reads and writes.
      for (std::size_t t = 0; t < 7; ++t) lanes[t * 4 + l] = trig[t];
    }
    prog.run<4>(lanes.data(), values4);
    for (std::size_t l = 0; l < 4; ++l)
      for (std::size_t s = 0; s < tape.size(); ++s)
        ASSERT_TRUE(same(values4[(s + EvalProgram::kFirstSlot) * 4 + l], want[l][s]));
  }
}

TEST(EvalProgram, BatchGroupsGiveTheSingleEvaluationsBitForBit) {
  std::mt19937_64 rng(52);
  const CompiledCoeff tape = random_tape(rng, 500, 4);
  std::vector<SurrogateTerm> terms;
  // Each term pairs a sign of ±1 with a slot: every seventh term uses kZeroSlot, and the rest use
  // any of the 500 tape ops.
  for (int i = 0; i < 300; ++i) terms.push_back({rng() % 2 ? 1.0 : -1.0, i % 7 == 0 ? kZeroSlot : rng() % 500});
  const SurrogateModel m(terms, tape, 3);  // the tape may read θ_3: four values are required
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  // Counts 1 and 7 stay below the grouping threshold of 8, 8 and 9 sit at it, and 37 spans several
  // groups.
  for (const std::size_t n_sets : {1, 7, 8, 9, 37}) {
    std::vector<std::vector<double>> sets(n_sets);
    for (auto& s : sets)
      for (int k = 0; k < 4 + static_cast<int>(rng() % 2); ++k) s.push_back(angle(rng));
    runtime::ThreadPool pool(2);  // 8 or more sets run in groups
    const std::vector<double> got = pool.run([&] { return m.evaluate_batch(sets); });
    for (std::size_t i = 0; i < n_sets; ++i) EXPECT_TRUE(same(got[i], m.evaluate(sets[i]))) << n_sets << " " << i;
  }
}

TEST(EvalProgram, ConcurrentFirstBatchesShareOneModel) {
  // The lane form is made by the first batch that needs it; racing callers each get a usable one.
  std::mt19937_64 rng(53);
  // Term slots 299 and 7 both lie within the 300-op tape.
  const SurrogateModel m({{1.0, 299}, {-1.0, 7}}, random_tape(rng, 300, 2), 2);
  const std::vector<std::vector<double>> sets(64, std::vector<double>{0.25, -1.5});
  const double want = m.evaluate(sets[0]);
  std::vector<std::vector<double>> got(4);
  std::vector<std::thread> threads;
  // Four threads call evaluate_batch on the same model at once, so any of them may be the first to
  // need the lane form; every result must still equal the single evaluation.
  for (int k = 0; k < 4; ++k) threads.emplace_back([&, k] { got[k] = m.evaluate_batch(sets); });
  for (auto& t : threads) t.join();
  for (const auto& g : got)
    for (double v : g) EXPECT_TRUE(same(v, want));
}

}  // namespace
}  // namespace tarvex::surrogate
