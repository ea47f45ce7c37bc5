#pragma once
/// The Majorana algebra on basis strings: bit j of the words is mode j, so site k lies at bits
/// 2(k%32) and 2(k%32)+1 of word k/32, the same interleaving as the Pauli words. Weights, traces
/// and the engine's register count sites.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/algebra/basis.h"
#include "core/algebra/strings.h"
#include "majorana/monomial.h"
#include "majorana/words.h"

namespace tarvex::majorana {

/// One rotation's generator, with the facts every product reads instead of recounting.
template <std::size_t W>
struct MajoranaGenContext {
  /// The generator's mask, already in the stored frame.
  algebra::BasisString<W> words;
  /// |g|: bit 1 is the generator's own i-power, bit 0 its parity.
  std::uint64_t length = 0;
  /// ±1.0 from mapping the generator through the pending frame, else 1.0.
  double coeff = 1.0;
  /// The generator has an odd number of modes: the scan's probe adds the parity set.
  bool odd = false;
};

struct MajoranaAlgebra {
  static constexpr std::uint32_t basis_kind = 1;

  template <std::size_t W>
  using Context = MajoranaGenContext<W>;

  template <std::size_t W>
  static Context<W> make_signed_gen_context(const algebra::BasisString<W>& g, double coeff) noexcept {
    Context<W> c;
    c.words = g;
    c.length = g.popcount();
    c.coeff = coeff;
    c.odd = (c.length & 1u) != 0;
    return c;
  }

  /// M_g·M_t = coeff·i^A·M_(g XOR t); the zero part of the phase is 0.0·coeff, exact.
  template <std::size_t W>
  static std::pair<algebra::BasisString<W>, algebra::Phase> product(const Context<W>& ctx, const algebra::BasisString<W>& t) noexcept {
    const algebra::BasisString<W> r = ctx.words ^ t;
    const std::uint32_t crossing = words::crossing_parity(ctx.words.data(), W, t.data(), W);
    const std::uint32_t a = words::phase_exponent(ctx.length, t.popcount(), r.popcount(), crossing);
    return {r, algebra::Phase{algebra::kPhaseRe[a] * ctx.coeff, algebra::kPhaseIm[a] * ctx.coeff}};
  }

  /// The split of product's phase: q(s) is the monomial's own i-power, floor(|s|/2) mod 2 ...
  template <std::size_t W>
  static std::uint32_t phase_weight(const algebra::BasisString<W>& s) noexcept {
    return (s.popcount() >> 1) & 1u;
  }
  /// ... and pair(t) has bit m set when t has an odd number of modes below m, so
  /// parity(g & pair(t)) is the crossing parity of g and t.
  template <std::size_t W>
  static algebra::BasisString<W> phase_pairing(const algebra::BasisString<W>& t) noexcept {
    algebra::BasisString<W> p;
    std::uint64_t below = 0;  // all ones when the words under this one hold an odd count
    for (std::size_t i = 0; i < W; ++i) {
      p.words[i] = (words::parity_upto(t.words[i]) << 1) ^ below;
      below ^= words::parity(t.words[i]) ? ~std::uint64_t{0} : 0;
    }
    return p;
  }

  /// |g|·|t| − |g ∩ t| odd.
  template <std::size_t W>
  static bool anticommutes(const Context<W>& ctx, const algebra::BasisString<W>& t) noexcept {
    const std::uint32_t shared = (ctx.words & t).popcount();
    return ((shared + (ctx.odd ? t.popcount() : 0u)) & 1u) != 0;
  }

  /// Jordan-Wigner weight on n_sites sites (the string of a mode at site j covers sites below j).
  template <std::size_t W>
  static std::uint32_t weight(const algebra::BasisString<W>& s, std::uint64_t n_sites) noexcept {
    return words::weight_of(s.data(), W, n_sites);
  }

  /// The monomial's value in a Fock state (bit k of state = site k occupied).
  template <std::size_t W>
  static double trace(const algebra::BasisString<W>& s, std::span<const std::uint64_t> state, std::uint64_t n_sites) noexcept {
    return words::trace_of(s.data(), W, state, n_sites);
  }

  /// A term anticommutes with the generator when it shares an odd number of modes with it,
  /// flipped for odd generators by the term's own parity.
  template <std::size_t W>
  static algebra::BasisString<W> probe_mask(const Context<W>& ctx) noexcept {
    return ctx.words;
  }
  template <std::size_t W>
  static bool probe_parity(const Context<W>& ctx) noexcept {
    return ctx.odd;
  }
};

/// The engine's fixed-width image of a monomial; mask words from W on are dropped (a run's W
/// always covers its register).
template <std::size_t W>
algebra::BasisString<W> to_basis_string(const MajoranaMonomial& m) noexcept {
  algebra::BasisString<W> out;
  for (std::size_t i = 0; i < W; ++i) out.words[i] = m.modes.word(i);
  return out;
}

/// The monomial of engine words on a register of n_modes modes; bits at or above n_modes are
/// dropped.
template <std::size_t W>
MajoranaMonomial from_basis_string(const algebra::BasisString<W>& s, std::uint64_t n_modes) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n_modes / 64 + (n_modes % 64 != 0), W));
  algebra::Bitset mask = algebra::Bitset::zeros(std::max<std::size_t>(n, 1));
  std::uint64_t* d = mask.mutable_data();
  for (std::size_t i = 0; i < n; ++i) d[i] = s.words[i];
  if (n > 0 && n_modes < 64 * static_cast<std::uint64_t>(n)) d[n - 1] &= (std::uint64_t{1} << (n_modes % 64)) - 1;
  mask.trim();
  return MajoranaMonomial::from_modes(std::move(mask), n_modes);
}

static_assert(algebra::SplitPhase<MajoranaAlgebra, 1> && algebra::SplitPhase<MajoranaAlgebra, 2> && algebra::SplitPhase<MajoranaAlgebra, 4> &&
              algebra::SplitPhase<MajoranaAlgebra, 8> && algebra::SplitPhase<MajoranaAlgebra, 16> && algebra::SplitPhase<MajoranaAlgebra, 32> &&
              algebra::SplitPhase<MajoranaAlgebra, 64>);

}  // namespace tarvex::majorana
