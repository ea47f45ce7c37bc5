#pragma once
/// Random matrix-product states and a dense statevector oracle for the hybrid tests.

#include <random>
#include <vector>

#include "hybrid/mps.h"

namespace tarvex::hybrid::test {

inline MpsTensor shape_tensor(std::size_t chi_l, std::size_t d, std::size_t chi_r) {
  MpsTensor t;
  t.chi_l = chi_l;
  t.d = d;
  t.chi_r = chi_r;
  t.data.assign(chi_l * d * chi_r, Complex(1.0, 0.0));
  return t;
}

inline MpsTensor random_tensor(std::mt19937_64& rng, std::size_t chi_l, std::size_t d, std::size_t chi_r) {
  std::normal_distribution<double> g;
  MpsTensor t = shape_tensor(chi_l, d, chi_r);
  for (Complex& x : t.data) x = {g(rng), g(rng)};
  return t;
}

/// n sites with random inner bonds in 1..max_bond.
inline Mps random_mps(std::mt19937_64& rng, std::size_t n, std::size_t max_bond) {
  std::uniform_int_distribution<std::size_t> bond(1, max_bond);
  std::vector<MpsTensor> sites;
  std::size_t left = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t right = i + 1 == n ? 1 : bond(rng);
    sites.push_back(random_tensor(rng, left, 2, right));
    left = right;
  }
  return Mps::make(std::move(sites));
}

/// Amplitudes indexed by s_0 s_1 … s_{n−1} read as a binary number (qubit 0 most significant).
inline std::vector<Complex> dense_state(const Mps& mps) {
  std::vector<Complex> v{Complex(1.0, 0.0)};  // rows: prefix index, columns: bond
  std::size_t chi = 1;
  for (const MpsTensor& a : mps.sites) {
    const std::size_t rows = v.size() / chi;
    std::vector<Complex> next(rows * 2 * a.chi_r);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t x = 0; x < chi; ++x)
        for (std::size_t s = 0; s < 2; ++s)
          for (std::size_t b = 0; b < a.chi_r; ++b) next[(r * 2 + s) * a.chi_r + b] += v[r * chi + x] * a.at(x, s, b);
    v = std::move(next);
    chi = a.chi_r;
  }
  return v;
}

/// Applies a 2×2 operator to one qubit of a dense state.
inline void apply_dense(std::vector<Complex>& psi, std::size_t n, std::size_t qubit, const Op2& op) {
  const std::size_t bit = std::size_t{1} << (n - 1 - qubit);
  for (std::size_t i = 0; i < psi.size(); ++i) {
    if (i & bit) continue;
    const Complex v0 = psi[i], v1 = psi[i | bit];
    psi[i] = op[0] * v0 + op[1] * v1;
    psi[i | bit] = op[2] * v0 + op[3] * v1;
  }
}

inline Complex inner(const std::vector<Complex>& bra, const std::vector<Complex>& ket) {
  Complex s = 0;
  for (std::size_t i = 0; i < bra.size(); ++i) s += std::conj(bra[i]) * ket[i];
  return s;
}

}  // namespace tarvex::hybrid::test
