#include "surrogate/model.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <random>

#include "core/errors.h"
#include "core/runtime/pool.h"
#include "core/invariant.h"
#include "surrogate/graph_oracle.h"

namespace tarvex::surrogate {
namespace {

using S = SymbolicCoeff;
using Op = CompiledOp;

/// A model over compiled random graphs with random signs, and its value by direct evaluation.
struct Fixture {
  SurrogateModel model;
  std::vector<S> graphs;
  std::vector<double> signs;

  double oracle(const std::vector<double>& theta) const {
    double s = 0.0;
    for (std::size_t i = 0; i < graphs.size(); ++i) s += signs[i] * test::eval(graphs[i], theta);
    return s;
  }
};

Fixture random_model(std::mt19937_64& rng, int steps, std::uint32_t n_params) {
  Fixture f;
  f.graphs = test::random_graphs(rng, steps, n_params);
  f.graphs.push_back(S());
  const CompiledBatch b = compile_batch(f.graphs);
  std::vector<SurrogateTerm> terms;
  for (std::size_t i = 0; i < f.graphs.size(); ++i) {
    f.signs.push_back(rng() % 2 ? 1.0 : -1.0);
    terms.push_back({f.signs.back(), b.roots[i]});
  }
  f.model = SurrogateModel(std::move(terms), b.tape, n_params);
  return f;
}

TEST(SurrogateModel, EvaluatesTheSignedSumOfItsTerms) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 10; ++round) {
    const Fixture f = random_model(rng, 50, 5);
    std::vector<std::vector<double>> sets;
    for (int k = 0; k < 7; ++k) sets.push_back(test::random_angles(rng, 5 + k % 2));
    const std::vector<double> batch = f.model.evaluate_batch(sets);
    ASSERT_EQ(batch.size(), sets.size());
    for (std::size_t k = 0; k < sets.size(); ++k) {
      const double want = f.oracle(sets[k]);
      EXPECT_NEAR(f.model.evaluate(sets[k]), want, 1e-9 * (1 + std::fabs(want)));
      // Below the summation grain both paths add the terms in the same order.
      EXPECT_EQ(batch[k], f.model.evaluate(sets[k]));
    }
  }
}

TEST(SurrogateModel, EmptyAndZeroModels) {
  const SurrogateModel empty;
  EXPECT_TRUE(std::signbit(empty.evaluate({})));
  EXPECT_EQ(empty.evaluate({}), 0.0);
  EXPECT_TRUE(std::signbit(empty.evaluate_batch({{}}).at(0)));
  EXPECT_TRUE(empty.evaluate_batch({}).empty());

  const SurrogateModel zero({{1.0, kZeroSlot}}, CompiledCoeff{}, 0);
  EXPECT_FALSE(std::signbit(zero.evaluate({})));
  EXPECT_FALSE(std::signbit(zero.evaluate_batch({{}}).at(0)));
  EXPECT_TRUE(zero.n_monomials() == 0);
}

TEST(SurrogateModel, ParameterCountsAreChecked) {
  // The tape reads θ_3, the model was built for 2 parameters: 4 values are needed.
  const SurrogateModel m({{1.0, 1}}, CompiledCoeff{{Op::constant(2.0), Op::cos(3, 0)}}, 2);
  EXPECT_EQ(m.params_required(), 4u);
  try {
    m.evaluate(std::vector<double>{0.0, 0.0});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "params has 2 elements but model requires 4");
  }
  EXPECT_EQ(m.evaluate(std::vector<double>{0, 0, 0, 0.5, 9.0}), 2.0 * std::cos(0.5));
  try {
    m.evaluate_batch({{0, 0, 0, 0}, {0}, {}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "param_sets[1] has 1 elements but model requires 4");
  }
  const SurrogateModel wide({}, CompiledCoeff{}, 6);
  EXPECT_EQ(wide.params_required(), 6u);
  EXPECT_THROW(wide.evaluate(std::vector<double>(5)), ValueError);
}

TEST(SurrogateModel, RefusesTapesThatReadOutsideThemselves) {
  EXPECT_THROW(SurrogateModel({{1.0, 1}}, CompiledCoeff{{Op::constant(1.0)}}, 0), InvariantError);
  EXPECT_THROW(SurrogateModel({}, CompiledCoeff{{Op::add(0, 0)}}, 0), InvariantError);
  EXPECT_NO_THROW(SurrogateModel({{1.0, kZeroSlot}, {-1.0, 0}}, CompiledCoeff{{Op::constant(1.0)}}, 0));
}

TEST(SurrogateModel, MonomialCountsPerUse) {
  const SurrogateModel shared({{1.0, 0}, {-1.0, 0}}, CompiledCoeff{{Op::constant(1.0)}}, 0);
  EXPECT_TRUE(shared.n_monomials() == 2);

  CompiledCoeff doubling{{Op::constant(1.0)}};
  for (std::uint64_t i = 0; i < 127; ++i) doubling.ops.push_back(Op::add(i, i));
  const std::uint64_t top = doubling.size() - 1;
  const SurrogateModel big({{1.0, top}, {1.0, kZeroSlot}}, doubling, 0);
  EXPECT_TRUE(big.n_monomials() == u128{1} << 127);
  const SurrogateModel saturated({{1.0, top}, {1.0, top}, {1.0, 0}}, doubling, 0);
  EXPECT_TRUE(saturated.n_monomials() == kU128Max);
}

TEST(SurrogateModel, LargeSumsAreReproducibleOnAnyPool) {
  // Many terms over a few shared slots: the parallel sum's tree depends on the term count only.
  std::mt19937_64 rng(43);
  CompiledCoeff tape{{Op::constant(0.3), Op::cos(0, 0), Op::sin(1, 1), Op::scale(-1.7, 2)}};
  std::vector<SurrogateTerm> terms;
  for (int i = 0; i < 100'000; ++i) terms.push_back({rng() % 2 ? 1.0 : -1.0, i % 5 == 4 ? kZeroSlot : rng() % 4});
  const SurrogateModel m(terms, tape, 2);
  const std::vector<double> theta = {0.4, -1.3};
  double values[3];
  for (int k = 0; k < 3; ++k) {
    runtime::ThreadPool pool(k == 0 ? 1 : 2 * k + 1);
    values[k] = pool.run([&] { return m.evaluate(theta); });
  }
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[0], values[2]);
  EXPECT_EQ(m.evaluate(theta), values[0]);
  EXPECT_NEAR(m.evaluate_batch({theta}).at(0), values[0], 1e-9);
}

/// Heap bytes in use, small and mapped blocks together, summed over every thread's arena.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(SurrogateModel, BatchBuffersStayWithTheModelAndGoWithIt) {
  std::mt19937_64 rng(44);
  std::vector<std::vector<double>> sets(64);
  for (auto& s : sets) s = test::random_angles(rng, 3);
  // The process-wide pool runs the batches, as for a caller outside every pool; its threads
  // exist before the baselines are taken.
  runtime::ThreadPool::global().for_each(runtime::ThreadPool::global().threads(), [](std::size_t) {});
  const std::size_t resting = ScratchShelf::resting_bytes();
  const std::size_t heap = heap_in_use();
  {
    Fixture f = random_model(rng, 5000, 3);
    runtime::ThreadPool one(1), three(3);
    const std::vector<double> want = one.run([&] { return f.model.evaluate_batch(sets); });
    const std::size_t per_set = ScratchShelf::resting_bytes() - resting;
    EXPECT_GE(per_set, 8 * 4 * f.model.tape().size());  // every slot's value in four lanes
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(three.run([&] { return f.model.evaluate_batch(sets); }), want);
      // Later batches reuse the model's sets: never more than one per worker.
      EXPECT_LE(ScratchShelf::resting_bytes() - resting, 3 * per_set);
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f.model.evaluate_batch(sets), want);
    EXPECT_GE(ScratchShelf::resting_bytes() - resting, per_set);
  }
  // The model took its buffers with it: the shelves hold nothing more, and neither does the
  // heap (the process-wide pool's threads keep nothing behind).
  EXPECT_EQ(ScratchShelf::resting_bytes(), resting);
  EXPECT_LT(heap_in_use(), heap + (std::size_t{64} << 10));
}

}  // namespace
}  // namespace tarvex::surrogate
