#pragma once
/// The Pauli algebra on interleaved basis strings: bit 2q is the X part and bit 2q+1 the Z part
/// of qubit q; a qubit with both bits is Y = i·X·Z, so every canonical operator is Hermitian.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/algebra/basis.h"
#include "core/algebra/strings.h"
#include "core/invariant.h"
#include "pauli/string.h"

namespace tarvex::pauli {

/// X bits of a word (even positions) and Z bits (odd positions).
inline constexpr std::uint64_t kXBits = 0x5555555555555555ull;
inline constexpr std::uint64_t kZBits = 0xAAAAAAAAAAAAAAAAull;

/// Each qubit's two bits exchanged: X becomes Z, Z becomes X, Y stays.
constexpr std::uint64_t swap_xz(std::uint64_t w) noexcept { return ((w << 1) & kZBits) | ((w >> 1) & kXBits); }

/// Qubits of one word carrying Y.
constexpr std::uint32_t y_count_word(std::uint64_t w) noexcept {
  return static_cast<std::uint32_t>(std::popcount(w & (w >> 1) & kXBits));
}

/// Qubits of one word with a factor other than I.
constexpr std::uint32_t weight_word(std::uint64_t w) noexcept {
  return static_cast<std::uint32_t>(std::popcount((w | (w >> 1)) & kXBits));
}

struct PauliAlgebra {
  static constexpr std::uint32_t basis_kind = 0;

  /// Per-rotation facts about one generator, so every product reads them instead of recounting.
  template <std::size_t W>
  struct Context {
    /// The generator's key, already in the stored frame.
    algebra::BasisString<W> generator;
    /// The generator with X and Z bits exchanged: a term anticommutes with it when
    /// popcount(term & swapped) is odd, and these are the bits the inverted index probes.
    algebra::BasisString<W> swapped;
    /// ±1.0 from mapping the generator through the pending frame, else 1.0.
    double coeff = 1.0;
    /// Qubits where the generator is Y.
    std::uint32_t y_count = 0;
  };

  template <std::size_t W>
  static Context<W> make_signed_gen_context(const algebra::BasisString<W>& g, double coeff) noexcept {
    Context<W> c;
    c.generator = g;
    c.coeff = coeff;
    std::uint32_t y = 0;
    for (std::size_t i = 0; i < W; ++i) {
      c.swapped.words[i] = swap_xz(g.words[i]);
      y += y_count_word(g.words[i]);
    }
    c.y_count = y;
    return c;
  }

  /// B(g)·B(t) = i^k·B(g XOR t), generator on the left; the phase is coeff·i^k, built from a
  /// table so that it is exact (the zero part is 0.0·coeff and keeps coeff's sign).
  template <std::size_t W>
  static std::pair<algebra::BasisString<W>, algebra::Phase> product(const Context<W>& ctx, const algebra::BasisString<W>& t) noexcept {
    algebra::BasisString<W> r;
    std::uint32_t yt = 0, yr = 0, m = 0;
    for (std::size_t i = 0; i < W; ++i) {
      const std::uint64_t g = ctx.generator.words[i], ti = t.words[i], ri = g ^ ti;
      r.words[i] = ri;
      yt += y_count_word(ti);
      yr += y_count_word(ri);
      m += static_cast<std::uint32_t>(std::popcount(ti & kXBits & (g >> 1)));
    }
    const std::uint32_t k = (yt + ctx.y_count + 2 * m - yr) & 3u;
    return {r, algebra::Phase{algebra::kPhaseRe[k] * ctx.coeff, algebra::kPhaseIm[k] * ctx.coeff}};
  }

  /// The split of product's phase: q(s) is the qubits carrying Y ...
  template <std::size_t W>
  static std::uint32_t phase_weight(const algebra::BasisString<W>& s) noexcept {
    std::uint32_t y = 0;
    for (std::size_t i = 0; i < W; ++i) y += y_count_word(s.words[i]);
    return y;
  }
  /// ... and pair(t) puts t's X bits on their qubits' Z bits, so parity(g & pair(t)) is the
  /// parity of product's m (qubits where t has X and g has Z).
  template <std::size_t W>
  static algebra::BasisString<W> phase_pairing(const algebra::BasisString<W>& t) noexcept {
    algebra::BasisString<W> p;
    for (std::size_t i = 0; i < W; ++i) p.words[i] = (t.words[i] & kXBits) << 1;
    return p;
  }

  template <std::size_t W>
  static bool anticommutes(const Context<W>& ctx, const algebra::BasisString<W>& t) noexcept {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < W; ++i) n += static_cast<std::uint32_t>(std::popcount(t.words[i] & ctx.swapped.words[i]));
    return (n & 1u) != 0;
  }

  /// Depends on the words only, so a string has the same weight at every width.
  template <std::size_t W>
  static std::uint32_t weight(const algebra::BasisString<W>& s, std::uint64_t /*n_units*/ = 0) noexcept {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < W; ++i) n += weight_word(s.words[i]);
    return n;
  }

  /// The positions any one of which makes trace zero against every basis state: the X bits.
  template <std::size_t W>
  static algebra::BasisString<W> off_diagonal_mask() noexcept {
    algebra::BasisString<W> m;
    for (std::size_t i = 0; i < W; ++i) m.words[i] = kXBits;
    return m;
  }

  /// ⟨state|B(s)|state⟩ for a computational basis state (bit q = qubit q; missing words read 0).
  template <std::size_t W>
  static double trace(const algebra::BasisString<W>& s, std::span<const std::uint64_t> state,
                      std::uint64_t /*n_units*/ = 0) noexcept {
    std::uint64_t parity = 0;
    for (std::size_t i = 0; i < W; ++i) {
      const std::uint64_t w = s.words[i];
      if (w & kXBits) return 0.0;
      if (w == 0) continue;
      // Word i covers qubits 32i..32i+31, the half (i mod 2) of state word i/2.
      const std::size_t sw = i / 2;
      const std::uint64_t half = sw < state.size() ? (state[sw] >> (32 * (i & 1))) : 0;
      parity ^= static_cast<std::uint64_t>(std::popcount(w & (algebra::spread_even(half) << 1)));
    }
    return (parity & 1u) ? -1.0 : 1.0;
  }

  template <std::size_t W>
  static algebra::BasisString<W> probe_mask(const Context<W>& ctx) noexcept {
    return ctx.swapped;
  }

  template <std::size_t W>
  static bool probe_parity(const Context<W>&) noexcept {
    return false;
  }
};

/// The engine's fixed-width image of a string: every set mask bit, also those at or above the
/// string's n_qubits (callers check them against the register first); a set bit that does not
/// fit in W words ends the call.
template <std::size_t W>
algebra::BasisString<W> to_basis_string(const PauliString& s) {
  algebra::BasisString<W> out;
  const std::span<const std::uint64_t> xs = s.x.words(), zs = s.z.words();
  const std::size_t n_mask_words = std::max(xs.size(), zs.size());
  for (std::size_t j = 0; j < n_mask_words; ++j) {
    const std::uint64_t x = j < xs.size() ? xs[j] : 0;
    const std::uint64_t z = j < zs.size() ? zs[j] : 0;
    // Mask word j holds qubits 64j..64j+63: basis words 2j (low half) and 2j+1 (high half).
    for (std::size_t h = 0; h < 2; ++h) {
      const std::uint64_t xh = (x >> (32 * h)) & 0xFFFFFFFFull, zh = (z >> (32 * h)) & 0xFFFFFFFFull;
      if ((xh | zh) == 0) continue;
      const std::size_t word = 2 * j + h;
      if (word >= W) {
        throw InvariantError("index out of bounds: the len is " + std::to_string(W) + " but the index is " +
                             std::to_string(word));
      }
      out.words[word] = algebra::spread_even(xh) | (algebra::spread_even(zh) << 1);
    }
  }
  return out;
}

/// ORs the x and z masks of a basis string's qubits below n_qubits into x and z (mask word j
/// holds qubits 64j..64j+63); a set bit that lands beyond them ends the call.
template <std::size_t W>
void or_masks(const algebra::BasisString<W>& words, std::uint64_t n_qubits, std::span<std::uint64_t> x,
              std::span<std::uint64_t> z) {
  for (std::size_t i = 0; i < W; ++i) {
    const std::uint64_t w = words.words[i];
    if (w == 0) continue;
    const std::uint64_t first = 32 * static_cast<std::uint64_t>(i);
    if (first >= n_qubits) break;
    std::uint64_t keep = 0xFFFFFFFFull;
    if (n_qubits - first < 32) keep = (std::uint64_t{1} << (n_qubits - first)) - 1;
    const unsigned shift = 32 * (i & 1);
    TARVEX_CHECK(i / 2 < x.size() && i / 2 < z.size(), "basis string word outside the masks");
    x[i / 2] |= (algebra::compress_even(w) & keep) << shift;
    z[i / 2] |= (algebra::compress_even(w >> 1) & keep) << shift;
  }
}

/// The string of a basis string for a register of n_qubits; bits of qubits at or above
/// n_qubits are dropped.
template <std::size_t W>
PauliString from_basis_string(const algebra::BasisString<W>& words, std::uint64_t n_qubits) {
  // Bits beyond W basis words cannot be set, so the masks never need more than ceil(W/2) words.
  const std::uint64_t wanted = n_qubits / 64 + (n_qubits % 64 != 0 ? 1 : 0);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, 1), (W + 1) / 2));
  algebra::Bitset x = algebra::Bitset::zeros(n), z = algebra::Bitset::zeros(n);
  or_masks<W>(words, n_qubits, {x.mutable_data(), n}, {z.mutable_data(), n});
  x.trim();
  z.trim();
  return PauliString::make(std::move(x), std::move(z), n_qubits);
}

/// The masks of from_basis_string(words, n_qubits) written into x and z (zero past the string)
/// and that string's hash, with no string built.
template <std::size_t W>
std::uint64_t masks_of_basis_string(const algebra::BasisString<W>& words, std::uint64_t n_qubits,
                                    std::span<std::uint64_t> x, std::span<std::uint64_t> z) {
  std::fill(x.begin(), x.end(), 0);
  std::fill(z.begin(), z.end(), 0);
  or_masks<W>(words, n_qubits, x, z);
  const auto trimmed = [](std::span<std::uint64_t> m) {
    std::size_t k = m.size();
    while (k > 0 && m[k - 1] == 0) --k;
    return std::span<const std::uint64_t>(m.data(), k);
  };
  return PauliString::hash_masks(trimmed(x), trimmed(z));
}

static_assert(algebra::SplitPhase<PauliAlgebra, 1> && algebra::SplitPhase<PauliAlgebra, 2> && algebra::SplitPhase<PauliAlgebra, 4> && algebra::SplitPhase<PauliAlgebra, 8> &&
              algebra::SplitPhase<PauliAlgebra, 16> && algebra::SplitPhase<PauliAlgebra, 32> && algebra::SplitPhase<PauliAlgebra, 64>);

}  // namespace tarvex::pauli
