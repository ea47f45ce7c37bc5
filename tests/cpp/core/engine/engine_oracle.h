#pragma once
/// Independent oracles for the engine tests: a single-threaded map-based propagator with the
/// same per-term arithmetic, and dense matrices of Pauli sums on a few qubits.

#include <cmath>
#include <cstring>
#include <optional>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"
#include "core/engine/partitioned_termsum.h"
#include "pauli/algebra.h"

namespace tarvex::test {

using pauli::PauliAlgebra;

template <std::size_t W>
struct KeyLess {
  bool operator()(const BasisString<W>& a, const BasisString<W>& b) const { return a.words < b.words; }
};

template <class C, std::size_t W>
using TermMap = std::map<BasisString<W>, C, KeyLess<W>>;

/// A random key on n_units qubits (every unit I, X, Z or Y with equal chance unless dense is
/// lower, which makes identity factors likelier).
template <std::size_t W>
BasisString<W> random_key(std::mt19937_64& rng, std::size_t n_units, double density = 0.5) {
  BasisString<W> k;
  std::bernoulli_distribution on(density);
  for (std::size_t u = 0; u < n_units; ++u) {
    if (on(rng)) k.set(2 * u);
    if (on(rng)) k.set(2 * u + 1);
  }
  return k;
}

/// Random (key, value) pairs; a few keys repeat so that loading merges them.
template <std::size_t W>
std::vector<std::pair<BasisString<W>, double>> random_terms(std::mt19937_64& rng, std::size_t count,
                                                            std::size_t n_units, double density = 0.5) {
  std::vector<std::pair<BasisString<W>, double>> out;
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty() && i % 7 == 3)
      out.emplace_back(out[i / 2].first, val(rng));
    else
      out.emplace_back(random_key<W>(rng, n_units, density), val(rng));
  }
  return out;
}

/// The store read out as a map (keys through the pending frame, sign applied in C).
template <class A, class C, class I, std::size_t W>
TermMap<C, W> readout(const PartitionedTermSum<C, I, W>& s) {
  TermMap<C, W> m;
  s.template iter<A>([&](const ReadoutTerm<C, W>& t) { m[t.key] = static_cast<C>(t.sign) * t.coeff; });
  return m;
}

// ---- dense matrices of Pauli sums on a few qubits ----

using Dense = std::vector<std::complex<double>>;

inline Dense dense_zero(std::size_t n) { return Dense((std::size_t{1} << n) << n, 0.0); }

/// B(s) for a Pauli basis string on n qubits: X^x Z^z per qubit with Y = i·X·Z; qubit q is
/// bit q of the basis-state index.
template <std::size_t W>
Dense pauli_matrix(const BasisString<W>& s, std::size_t n) {
  const std::size_t dim = std::size_t{1} << n;
  Dense m(dim * dim, 0.0);
  for (std::size_t col = 0; col < dim; ++col) {
    std::size_t row = col;
    std::complex<double> amp = 1.0;
    for (std::size_t q = 0; q < n; ++q) {
      const bool x = s.test(2 * q), z = s.test(2 * q + 1);
      const bool bit = (col >> q) & 1u;
      if (z && bit) amp = -amp;  // Z acts first on |col>, then X flips
      if (x) row ^= std::size_t{1} << q;
      if (x && z) amp *= std::complex<double>(0.0, 1.0);
    }
    m[row * dim + col] += amp;
  }
  return m;
}

inline Dense matmul(const Dense& a, const Dense& b, std::size_t dim) {
  Dense c(dim * dim, 0.0);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t k = 0; k < dim; ++k) {
      const auto aik = a[i * dim + k];
      if (aik == 0.0) continue;
      for (std::size_t j = 0; j < dim; ++j) c[i * dim + j] += aik * b[k * dim + j];
    }
  return c;
}

inline Dense adjoint(const Dense& a, std::size_t dim) {
  Dense c(dim * dim);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j < dim; ++j) c[j * dim + i] = std::conj(a[i * dim + j]);
  return c;
}

template <class C, std::size_t W>
Dense dense_of(const TermMap<C, W>& terms, std::size_t n) {
  Dense m = dense_zero(n);
  for (const auto& [k, c] : terms) {
    const Dense p = pauli_matrix(k, n);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] += static_cast<double>(c) * p[i];
  }
  return m;
}

inline double max_abs_diff(const Dense& a, const Dense& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

/// <state|O|state> for a computational basis state of n qubits.
inline double dense_expectation(const Dense& m, std::size_t n, std::uint64_t state) {
  const std::size_t dim = std::size_t{1} << n;
  return m[static_cast<std::size_t>(state) * dim + static_cast<std::size_t>(state)].real();
}

}  // namespace tarvex::test
