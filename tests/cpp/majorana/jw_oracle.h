#pragma once
/// Independent oracles for Majorana monomials: the Jordan-Wigner operators acting on Fock basis
/// states (γ_2k = Z_0⋯Z_(k−1) X_k, γ_2k+1 = Z_0⋯Z_(k−1) Y_k, bit k of a state = site k occupied),
/// and the weight and crossing count straight from their definitions.

#include <bit>
#include <complex>
#include <cstdint>
#include <vector>

namespace tarvex::majorana::test {

using cd = std::complex<double>;

struct Amp {
  cd c;
  std::uint64_t state;
};

/// M_S|b> = c|state> for M_S = i^(floor(|S|/2) mod 2)·γ_s1⋯γ_sk (ascending), modes below 64.
inline Amp act(std::uint64_t mask, std::uint64_t b) {
  cd c = 1.0;
  std::uint64_t st = b;
  for (int m = 63; m >= 0; --m) {  // the rightmost factor acts first
    if (!((mask >> m) & 1u)) continue;
    const int k = m / 2;
    if (std::popcount(st & ((std::uint64_t{1} << k) - 1)) & 1) c = -c;
    if (m & 1) c *= ((st >> k) & 1u) ? cd(0, -1) : cd(0, 1);  // Y|0> = i|1>, Y|1> = −i|0>
    st ^= std::uint64_t{1} << k;
  }
  if ((std::popcount(mask) / 2) % 2) c *= cd(0, 1);
  return {c, st};
}

/// Non-identity factors of the Pauli image of M_S on n sites: flipped sites (X or Y) and sites
/// whose basis states pick up a relative sign (Z or Y).
inline std::uint32_t jw_weight(std::uint64_t mask, int n) {
  const Amp a0 = act(mask, 0);
  std::uint64_t factors = a0.state;
  for (int k = 0; k < n; ++k) {
    const Amp ak = act(mask, std::uint64_t{1} << k);
    if (std::abs(ak.c / a0.c + 1.0) < 1e-12) factors |= std::uint64_t{1} << k;
  }
  return static_cast<std::uint32_t>(std::popcount(factors));
}

/// The weight by the per-site rule, for a mask of any width given as a list of modes:
/// a site with one mode counts; a full site when the modes above it are even in number; an empty
/// site when they are odd.
inline std::uint32_t rule_weight(const std::vector<bool>& modes, std::uint64_t n_sites) {
  std::uint32_t w = 0;
  for (std::uint64_t k = 0; k < n_sites; ++k) {
    std::uint64_t above = 0;
    for (std::uint64_t m = 2 * k + 2; m < 2 * n_sites && m < modes.size(); ++m) above += modes[m];
    const bool e = 2 * k < modes.size() && modes[2 * k], o = 2 * k + 1 < modes.size() && modes[2 * k + 1];
    if (e != o || (e && above % 2 == 0) || (!e && above % 2 == 1)) ++w;
  }
  return w;
}

/// #{(m, l): m in g, l in t, m > l}, counted mode by mode: each m in g pairs with every member
/// of t below it. (Linear, so the widest registers stay quick in sanitizer builds.)
inline std::uint64_t crossings(const std::vector<bool>& g, const std::vector<bool>& t) {
  std::uint64_t x = 0, t_below = 0;
  for (std::size_t m = 0; m < g.size(); ++m) {
    if (g[m]) x += t_below;
    if (m < t.size() && t[m]) ++t_below;
  }
  return x;
}

}  // namespace tarvex::majorana::test
