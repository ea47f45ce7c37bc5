#pragma once
/// Word-level kernels of the Majorana algebra, shared by the fixed-width engine words and the
/// arbitrary-width monomial masks. Mode j is bit j; site k holds modes 2k and 2k+1, so one mask
/// word covers 32 sites and two mask words fill one 64-site word.
///
/// A mask S stands for M_S = i^(floor(|S|/2) mod 2)·γ_s1⋯γ_sk (ascending modes): every monomial
/// is Hermitian and squares to the identity.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/algebra/strings.h"

namespace tarvex::majorana::words {

/// Bit b set when an odd number of the bits of w above b are set.
constexpr std::uint64_t parity_above(std::uint64_t w) noexcept {
  std::uint64_t x = w >> 1;
  x ^= x >> 1;
  x ^= x >> 2;
  x ^= x >> 4;
  x ^= x >> 8;
  x ^= x >> 16;
  x ^= x >> 32;
  return x;
}

/// Bit b set when an odd number of the bits of w at or below b are set.
constexpr std::uint64_t parity_upto(std::uint64_t w) noexcept {
  w ^= w << 1;
  w ^= w << 2;
  w ^= w << 4;
  w ^= w << 8;
  w ^= w << 16;
  w ^= w << 32;
  return w;
}

constexpr std::uint32_t parity(std::uint64_t w) noexcept { return static_cast<std::uint32_t>(std::popcount(w)) & 1u; }

/// Word i of a mask of n words (0 past its end).
inline std::uint64_t at(const std::uint64_t* w, std::size_t n, std::size_t i) noexcept { return i < n ? w[i] : 0; }

/// Parity of #{(m, l): m in g, l in t, m > l}: the sign of sorting γ_g·γ_t into ascending order.
/// One pass from the top word down, no loop over bits.
inline std::uint32_t crossing_parity(const std::uint64_t* g, std::size_t ng, const std::uint64_t* t,
                                     std::size_t nt) noexcept {
  const std::size_t common = ng > nt ? nt : ng;
  std::uint32_t x = 0, g_above = 0;
  // Generator words past the term's last word lie above every term bit; term words past the
  // generator's last word have no generator bit above them.
  for (std::size_t k = common; k < ng; ++k) g_above ^= parity(g[k]);
  for (std::size_t k = common; k-- > 0;) {
    const std::uint64_t gk = g[k], tk = t[k];
    x ^= parity(tk & parity_above(gk)) ^ (g_above & parity(tk));
    g_above ^= parity(gk);
  }
  return x;
}

/// Exponent A of M_g·M_t = i^A·M_(g XOR t), from the three mode counts and the crossing parity.
constexpr std::uint32_t phase_exponent(std::uint64_t len_g, std::uint64_t len_t, std::uint64_t len_r,
                                       std::uint32_t crossing) noexcept {
  const std::uint64_t a_g = (len_g >> 1) & 1u, a_t = (len_t >> 1) & 1u, a_r = (len_r >> 1) & 1u;
  return static_cast<std::uint32_t>((a_g + a_t + 4 - a_r + 2 * crossing) & 3u);
}

/// The sites of one 64-site word (mask words 2j and 2j+1) holding one mode, any mode, both modes.
struct SiteWord {
  std::uint64_t single = 0;
  std::uint64_t occupied = 0;
  std::uint64_t both = 0;
};
inline SiteWord site_word(std::uint64_t lo, std::uint64_t hi) noexcept {
  const std::uint64_t e = algebra::compress_even(lo) | (algebra::compress_even(hi) << 32);
  const std::uint64_t o = algebra::compress_even(lo >> 1) | (algebra::compress_even(hi >> 1) << 32);
  return {e ^ o, e | o, e & o};
}

/// The site bits of 64-site word j that lie below n_sites.
constexpr std::uint64_t site_mask(std::size_t j, std::uint64_t n_sites) noexcept {
  const std::uint64_t first = 64 * static_cast<std::uint64_t>(j);
  if (n_sites <= first) return 0;
  if (n_sites - first >= 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << (n_sites - first)) - 1;
}

/// The sites that the Jordan-Wigner weight counts in one site word: a single site always, a full
/// site when the modes above it are even in number, an empty site when they are odd; s holds,
/// per site of the register, that parity.
constexpr std::uint32_t weight_word(std::uint64_t single, std::uint64_t occupied, std::uint64_t s) noexcept {
  return static_cast<std::uint32_t>(std::popcount(single | (occupied ^ s)));
}

/// The Jordan-Wigner weight of a mask of nw words on n_sites sites. The prefix parity is scanned
/// word by word with a carry: a few operations per word. Sites past n_sites count when occupied.
inline std::uint32_t weight_of(const std::uint64_t* mask, std::size_t nw, std::uint64_t n_sites) noexcept {
  if (n_sites == 0) return 0;
  const std::size_t n_site_words = (nw + 1) / 2;
  std::uint32_t odd_total = 0;
  for (std::size_t j = 0; j < n_site_words; ++j)
    odd_total ^= parity(site_word(at(mask, nw, 2 * j), at(mask, nw, 2 * j + 1)).single);
  std::uint32_t weight = 0, carry = 0;
  for (std::size_t j = 0; j < n_site_words; ++j) {
    const SiteWord sw = site_word(at(mask, nw, 2 * j), at(mask, nw, 2 * j + 1));
    const std::uint64_t m = site_mask(j, n_sites);
    const std::uint64_t p = (parity_upto(sw.single) ^ (carry ? ~std::uint64_t{0} : 0)) & m;
    carry ^= parity(sw.single);
    weight += weight_word(sw.single, sw.occupied, odd_total ? p ^ m : p);
  }
  return weight;
}

/// ⟨ψ|M_S|ψ⟩ for the Fock state ψ (bit k = occupation of site k; missing words read 0) over the
/// sites below n_sites: 0 with a lone mode, else (−1)^(empty full sites + floor(pairs/2)).
inline double trace_of(const std::uint64_t* mask, std::size_t nw, std::span<const std::uint64_t> state,
                       std::uint64_t n_sites) noexcept {
  std::uint64_t pairs = 0;
  std::uint32_t negative = 0;
  const std::size_t n_site_words = (nw + 1) / 2;
  for (std::size_t j = 0; j < n_site_words; ++j) {
    const std::uint64_t m = site_mask(j, n_sites);
    if (m == 0) break;
    const SiteWord sw = site_word(at(mask, nw, 2 * j), at(mask, nw, 2 * j + 1));
    if (sw.single & m) return 0.0;
    const std::uint64_t both = sw.both & m;
    const std::uint64_t occupied = j < state.size() ? state[j] : 0;
    pairs += static_cast<std::uint64_t>(std::popcount(both));
    negative ^= parity(both & ~occupied);
  }
  negative ^= static_cast<std::uint32_t>((pairs >> 1) & 1u);
  return negative ? -1.0 : 1.0;
}

}  // namespace tarvex::majorana::words
