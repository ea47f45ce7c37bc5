#include "hybrid/contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/runtime/pool.h"
#include "hybrid/test_support.h"

namespace tarvex::hybrid {
namespace {

using test::apply_dense;
using test::dense_state;
using test::inner;
using test::random_mps;

/// A term as sorted qubit lists of its x and z masks, with its coefficient.
struct Term {
  std::vector<std::uint32_t> x, z;
  double c;
};

/// Owns the arrays behind a TermRows view.
struct Store {
  std::vector<std::size_t> offsets{0};
  std::vector<std::uint32_t> positions;
  std::vector<double> coeffs;
  std::uint64_t plane;

  Store(const std::vector<Term>& terms, std::uint64_t plane_width) : plane(plane_width) {
    for (const Term& t : terms) {
      positions.insert(positions.end(), t.x.begin(), t.x.end());
      for (std::uint32_t q : t.z) positions.push_back(static_cast<std::uint32_t>(q + plane));
      offsets.push_back(positions.size());
      coeffs.push_back(t.c);
    }
  }
  TermRows view() const { return TermRows{offsets, positions, plane, coeffs}; }
};

/// Σ c ⟨ψ|P|ψ⟩ on the dense state, qubits at or beyond n ignored.
Complex dense_sum(const Mps& mps, const std::vector<Term>& terms) {
  const std::size_t n = mps.n();
  const std::vector<Complex> psi = dense_state(mps);
  const Op2 x = {0.0, 1.0, 1.0, 0.0};
  const Op2 z = {1.0, 0.0, 0.0, -1.0};
  Complex total = 0;
  for (const Term& t : terms) {
    std::vector<Complex> phi = psi;
    // Y = i·X·Z: apply Z, then X, then the factor i for each qubit in both masks.
    Complex phase = 1;
    for (std::uint32_t q : t.z)
      if (q < n) apply_dense(phi, n, q, z);
    for (std::uint32_t q : t.x)
      if (q < n) {
        apply_dense(phi, n, q, x);
        if (std::find(t.z.begin(), t.z.end(), q) != t.z.end()) phase *= Complex(0, 1);
      }
    total += t.c * phase * inner(psi, phi);
  }
  return total;
}

std::vector<Term> random_terms(std::mt19937_64& rng, std::size_t count, std::size_t n_units) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::normal_distribution<double> g;
  std::vector<Term> terms(count);
  for (Term& t : terms) {
    for (std::uint32_t q = 0; q < n_units; ++q) {
      const int k = kind(rng);  // 0 identity, 1 X, 2 Y, 3 Z
      if (k == 1 || k == 2) t.x.push_back(q);
      if (k == 2 || k == 3) t.z.push_back(q);
    }
    t.c = g(rng);
  }
  return terms;
}

TEST(HybridSum, MatchesDenseStatevector) {
  std::mt19937_64 rng(2024);
  for (std::size_t n = 1; n <= 8; ++n) {
    for (std::size_t bond : {1, 3, 6}) {
      const Mps mps = random_mps(rng, n, bond);
      const Environments env = Environments::make(mps);
      std::vector<Term> terms = random_terms(rng, 12, n);
      terms.push_back({{}, {}, 0.75});  // the identity
      const Store store(terms, 64);
      const Complex got = hybrid_expectation_sum(store.view(), mps, env);
      const Complex want = dense_sum(mps, terms);
      const double scale = std::abs(env.norm()) * 20;
      EXPECT_NEAR(got.real(), want.real(), 1e-11 * scale) << n << " sites, bond " << bond;
      EXPECT_NEAR(got.imag(), want.imag(), 1e-11 * scale) << n << " sites, bond " << bond;
      // Each term alone, so that no error cancels in the sum.
      for (std::size_t m = 0; m < terms.size(); ++m) {
        const Complex one = contract_term(store.view(), m, mps, env);
        const Complex ref = dense_sum(mps, {terms[m]});
        EXPECT_NEAR(std::abs(one - ref), 0.0, 1e-11 * scale) << n << " sites, term " << m;
      }
    }
  }
}

TEST(HybridSum, WidePlanesAndQubitsBeyondTheState) {
  std::mt19937_64 rng(5);
  const Mps mps = random_mps(rng, 4, 3);
  const Environments env = Environments::make(mps);
  // Two words per plane; qubits 4 and beyond have no site and are left out.
  const std::vector<Term> terms = {{{0, 3, 70}, {3, 100}, 1.5}, {{90}, {2, 127}, -0.5}, {{64}, {5}, 2.0}};
  const Store store(terms, 128);
  const Complex got = hybrid_expectation_sum(store.view(), mps, env);
  const Complex want = dense_sum(mps, terms);
  EXPECT_NEAR(std::abs(got - want), 0.0, 1e-11 * std::abs(env.norm()));
  // A term with nothing on the state is c·⟨Ψ|Ψ⟩ exactly.
  EXPECT_EQ(contract_term(store.view(), 2, mps, env), Complex(2.0 * env.norm().real(), 2.0 * env.norm().imag()));
}

TEST(HybridSum, EmptyStoreIsZero) {
  std::mt19937_64 rng(1);
  const Mps mps = random_mps(rng, 2, 2);
  const Environments env = Environments::make(mps);
  const Store store({}, 64);
  EXPECT_EQ(hybrid_expectation_sum(store.view(), mps, env), Complex(0, 0));
}

TEST(HybridSum, ParallelSumFromThresholdOn) {
  std::mt19937_64 rng(99);
  const Mps mps = random_mps(rng, 6, 4);
  const Environments env = Environments::make(mps);
  const std::vector<Term> terms = random_terms(rng, kParallelRows, 6);
  const Store store(terms, 64);
  const Complex want = dense_sum(mps, terms);
  const double tol = 1e-10 * std::abs(env.norm()) * static_cast<double>(terms.size());

  Complex sequential = 0;
  for (std::size_t m = 0; m < terms.size(); ++m) sequential += contract_term(store.view(), m, mps, env);
  const Complex parallel = hybrid_expectation_sum(store.view(), mps, env);
  EXPECT_NEAR(std::abs(parallel - want), 0.0, tol);
  EXPECT_NEAR(std::abs(parallel - sequential), 0.0, tol);

  // One row fewer stays on the calling thread, in row order.
  Store fewer = store;
  fewer.offsets.pop_back();
  Complex first = 0;
  for (std::size_t m = 0; m + 1 < terms.size(); ++m) {
    const Complex v = contract_term(store.view(), m, mps, env);
    first = {first.real() + v.real(), first.imag() + v.imag()};
  }
  EXPECT_EQ(hybrid_expectation_sum(fewer.view(), mps, env), first);

  // The grouping is fixed: any pool, any worker count, the same bits.
  for (std::size_t threads : {1, 3}) {
    runtime::ThreadPool pool(threads);
    EXPECT_EQ(pool.run([&] { return hybrid_expectation_sum(store.view(), mps, env); }), parallel) << threads;
  }
}

TEST(NormalisedReal, ValueAndExtremes) {
  EXPECT_DOUBLE_EQ(normalised_real({3.0, 1.0}, {2.0, 0.0}), 1.5);
  EXPECT_DOUBLE_EQ(normalised_real({0.0, 2.0}, {0.0, 1.0}), 2.0);
  // Norms whose square leaves the double range still divide correctly.
  EXPECT_DOUBLE_EQ(normalised_real({3e200, 0.0}, {2e200, 1e180}), 1.5);
  EXPECT_DOUBLE_EQ(normalised_real({3e-200, 0.0}, {2e-200, 0.0}), 1.5);
  EXPECT_TRUE(std::isnan(normalised_real({0.0, 0.0}, {0.0, 0.0})));
  EXPECT_TRUE(std::isnan(normalised_real({1.0, 0.0}, {0.0, 0.0})) || std::isinf(normalised_real({1.0, 0.0}, {0.0, 0.0})));
}

}  // namespace
}  // namespace tarvex::hybrid
