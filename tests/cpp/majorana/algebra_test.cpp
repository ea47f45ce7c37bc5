/*
 * Checks the fixed-width MajoranaAlgebra against independent definitions: exhaustively against the
 * Jordan-Wigner oracle on up to four sites, against hand-worked reference values, at every width
 * in Widths against brute-force phase, commutation and weight formulas and against the
 * arbitrary-width MajoranaMonomial code, and through the conversions between basis strings and
 * monomials. Every product check first builds a signed generator context with
 * make_signed_gen_context, and the probe mask and parity taken from that context must single out
 * exactly the anticommuting strings.
 */
#include "majorana/algebra.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/algebra/widths.h"
#include "majorana/jw_oracle.h"

namespace tarvex::majorana {
namespace {

using test::act;
using test::Amp;
using test::cd;

// Packs the listed modes into a single word, so every mode passed here must be below 64.
std::vector<std::uint64_t> modes_list(std::initializer_list<int> modes) {
  std::vector<std::uint64_t> w(1, 0);
  for (int m : modes) w[0] |= std::uint64_t{1} << m;
  return w;
}

algebra::BasisString<1> bs(std::initializer_list<int> modes) { return algebra::BasisString<1>{{modes_list(modes)[0]}}; }

TEST(MajoranaAlgebra, JordanWignerOperatorsOnUpToFourSites) {
  for (int n = 1; n <= 4; ++n) {
    // 2n modes give count = 4^n masks, and n sites give dim = 2^n Fock states; at n = 4 that is
    // 256 masks on 16 states.
    const std::uint64_t count = std::uint64_t{1} << (2 * n), dim = std::uint64_t{1} << n;
    for (std::uint64_t g = 0; g < count; ++g) {
      const algebra::BasisString<1> gs{{g}};
      for (std::uint64_t b = 0; b < dim; ++b) {
        // Hermitian involutions, and the Fock-state value.
        const Amp once = act(g, b), twice = act(g, once.state);
        ASSERT_EQ(twice.state, b);
        // A second application returns to b with coefficients whose product is 1, so each monomial
        // squares to the identity.
        ASSERT_NEAR(std::abs(twice.c * once.c - cd(1.0)), 0.0, 1e-12);
        // The trace on one basis state is the diagonal amplitude <b|M|b>, which is zero whenever M
        // moves b elsewhere.
        const double diag = once.state == b ? once.c.real() : 0.0;
        ASSERT_EQ(MajoranaAlgebra::trace(gs, std::span<const std::uint64_t>(&b, 1), n), diag) << g << " " << b;
      }
      ASSERT_EQ(MajoranaAlgebra::weight(gs, n), test::jw_weight(g, n)) << g;
      for (double coeff : {1.0, -1.0, 0.5}) {
        // The context carries the coefficient into every phase, so the phase is divided by it
        // below before the comparison with the oracle.
        const auto ctx = MajoranaAlgebra::make_signed_gen_context(gs, coeff);
        for (std::uint64_t t = 0; t < count; ++t) {
          const algebra::BasisString<1> ts{{t}};
          const auto [r, ph] = MajoranaAlgebra::product(ctx, ts);
          // Shared modes square away, so the product's mask is the XOR of the two masks.
          ASSERT_EQ(r.words[0], g ^ t);
          const cd phase = cd(ph.re, ph.im) / coeff;
          bool anti = true;
          for (std::uint64_t b = 0; b < dim; ++b) {
            const Amp gt = act(g, act(t, b).state), tg = act(t, act(g, b).state), rb = act(g ^ t, b);
            // lhs and rhs are the amplitudes of M_g·M_t|b> and M_t·M_g|b>; the first must equal
            // the phase times M_(g^t)|b>.
            const cd lhs = gt.c * act(t, b).c, rhs = tg.c * act(g, b).c;
            ASSERT_EQ(gt.state, rb.state);
            ASSERT_NEAR(std::abs(lhs - phase * rb.c), 0.0, 1e-12) << g << " " << t;
            anti = anti && std::abs(lhs + rhs) < 1e-12;
          }
          ASSERT_EQ(MajoranaAlgebra::anticommutes(ctx, ts), anti) << g << " " << t;
          // Exactly coeff times a power of i; the inverted-index probe finds the same set.
          ASSERT_TRUE((ph.re == 0.0 && std::abs(ph.im) == std::abs(coeff)) ||
                      (ph.im == 0.0 && std::abs(ph.re) == std::abs(coeff)));
          // Anticommutation is recomputed from the probe: the parity of t's bits under the probe
          // mask, plus t's length when the probe parity flag is set, so a lookup over t's set bits
          // gives the same answer.
          const bool probe = (((MajoranaAlgebra::probe_mask(ctx) & ts).popcount() +
                               (MajoranaAlgebra::probe_parity(ctx) ? ts.popcount() : 0u)) & 1u) != 0;
          ASSERT_EQ(probe, anti);
        }
      }
    }
  }
}

TEST(MajoranaAlgebra, ReferenceValues) {
  struct WeightCase {
    std::initializer_list<int> modes;
    std::uint64_t n_sites;
    std::uint32_t weight;
  };
  // Worked by hand through the Jordan-Wigner map: mode 6 is Z0·Z1·Z2·X3, weight 4; {4,5} is a Z on
  // site 2, weight 1; {0,1,2} reduces to X1, weight 1; with no sites every weight is 0.
  const WeightCase weights[] = {
      {{}, 0, 0},         {{0, 1, 2}, 0, 0}, {{}, 5, 0},     {{0}, 1, 1},          {{6}, 4, 4},
      {{4, 5}, 3, 1},     {{0, 2}, 2, 2},    {{0, 1, 2}, 2, 1}, {{1, 2, 3}, 2, 2},
  };
  for (const auto& c : weights) EXPECT_EQ(MajoranaAlgebra::weight(bs(c.modes), c.n_sites), c.weight);

  struct ProductCase {
    std::initializer_list<int> g, t;
    double re, im;
  };
  // γ1·γ0 = −γ0·γ1 and M_{0,1} = i·γ0·γ1, so γ1·γ0 = i·M_{0,1} and γ0·γ1 = −i·M_{0,1}; a monomial
  // times itself, or the empty one times any other, gives 1.
  const ProductCase products[] = {
      {{1}, {0}, 0.0, 1.0}, {{0}, {1}, 0.0, -1.0}, {{0, 1}, {0, 1}, 1.0, 0.0}, {{}, {3, 5}, 1.0, 0.0},
  };
  for (const auto& c : products) {
    // The coefficient −2 scales each expected phase.
    const auto [r, ph] = MajoranaAlgebra::product(MajoranaAlgebra::make_signed_gen_context(bs(c.g), -2.0), bs(c.t));
    EXPECT_EQ(r, bs(c.g) ^ bs(c.t));
    EXPECT_EQ(ph, (algebra::Phase{-2.0 * c.re, -2.0 * c.im}));
  }

  const auto anti = [](std::initializer_list<int> g, std::initializer_list<int> t) {
    return MajoranaAlgebra::anticommutes(MajoranaAlgebra::make_signed_gen_context(bs(g), 1.0), bs(t));
  };
  // Lengths 1 and 1 with no overlap give an odd count, so they anticommute; {0} and {2,3} give 2,
  // so they commute; {0,1} and {1,2} give 2·2 − 1 = 3.
  EXPECT_TRUE(anti({0}, {3}));
  EXPECT_FALSE(anti({0}, {2, 3}));
  EXPECT_TRUE(anti({0, 1}, {1, 2}));

  const auto trace = [](std::initializer_list<int> s, std::uint64_t state) {
    return MajoranaAlgebra::trace(bs(s), std::span<const std::uint64_t>(&state, 1), 2);
  };
  EXPECT_EQ(trace({}, 0), 1.0);
  EXPECT_EQ(trace({0, 1, 2}, 3), 0.0);
  // M_{0,1} works out to −Z0, so it reads +1 on an occupied site 0 and −1 on an empty one.
  EXPECT_EQ(trace({0, 1}, 1), 1.0);
  EXPECT_EQ(trace({0, 1}, 0), -1.0);
  for (std::uint64_t state = 0; state < 4; ++state) {
    const double s0 = (state & 1) ? 1.0 : -1.0, s1 = (state & 2) ? 1.0 : -1.0;
    // Each full pair gives i·Z_k and the two i's make −1, so the four-mode monomial is −Z0·Z1:
    // minus the product of the per-site values above.
    EXPECT_EQ(trace({0, 1, 2, 3}, state), -(s0 * s1));
  }
  // Sites at or past the register, and state words past the slice, are not looked at.
  EXPECT_EQ(MajoranaAlgebra::trace(bs({0, 1, 2}), {}, 1), -1.0);
}

// One instance of the typed test per width listed in Widths.
template <class T>
class MajoranaAlgebraAtWidth : public testing::Test {};
TYPED_TEST_SUITE(MajoranaAlgebraAtWidth, tarvex::test::Widths, tarvex::test::WidthNames);

/// Random masks: the fixed-width algebra against the brute-force definitions and against the
/// arbitrary-width monomial code.
TYPED_TEST(MajoranaAlgebraAtWidth, AgreesWithTheDefinitions) {
  constexpr std::size_t W = TypeParam::value;
  std::mt19937_64 rng(11 + W);
  // W words hold 64W modes, two per site.
  const std::uint64_t n_sites = 32 * W;
  for (int trial = 0; trial < 40; ++trial) {
    const double density = trial % 2 ? 0.02 : 0.4;
    std::bernoulli_distribution on(density);
    algebra::BasisString<W> g, t;
    std::vector<bool> gv(64 * W), tv(64 * W);
    for (std::size_t m = 0; m < 64 * W; ++m) {
      if (on(rng)) g.set(m), gv[m] = true;
      if (on(rng)) t.set(m), tv[m] = true;
    }
    const auto ctx = MajoranaAlgebra::make_signed_gen_context(g, 1.0);
    const auto [r, ph] = MajoranaAlgebra::product(ctx, t);
    const std::uint64_t lg = g.popcount(), lt = t.popcount(), lr = r.popcount();
    // With M_S = i^(⌊|S|/2⌋ mod 2)·γ_S and γ_g·γ_t = (−1)^crossings·γ_r, the exponent is the sum
    // of the two prefactors, minus the result's prefactor, plus 2 per crossing, taken mod 4; the
    // +4 keeps the unsigned sum from wrapping. For g = {1}, t = {0}: (0 + 0 + 4 − 1 + 2) mod 4 =
    // 1, the phase i of the reference case.
    const std::uint64_t a = ((lg / 2) % 2 + (lt / 2) % 2 + 4 - (lr / 2) % 2 + 2 * (test::crossings(gv, tv) % 2)) % 4;
    ASSERT_EQ(ph, (algebra::Phase{algebra::kPhaseRe[a], algebra::kPhaseIm[a]})) << W;
    // Two monomials anticommute when |g|·|t| minus their overlap is odd.
    ASSERT_EQ(MajoranaAlgebra::anticommutes(ctx, t), ((lg * lt - (g & t).popcount()) & 1u) != 0);

    // n runs from 1 to 32W sites; the weight sees only the modes of those sites, and so does the
    // rule oracle.
    const std::uint64_t n = 1 + rng() % n_sites;
    std::vector<bool> gn(gv.begin(), gv.begin() + static_cast<std::ptrdiff_t>(2 * n));
    algebra::BasisString<W> inside;
    for (std::size_t m = 0; m < 2 * n; ++m)
      if (gn[m]) inside.set(m);
    ASSERT_EQ(MajoranaAlgebra::weight(inside, n), test::rule_weight(gn, n)) << W << " " << n;

    const MajoranaMonomial mg = from_basis_string(g, 64 * W), mt = from_basis_string(t, 64 * W);
    const MajoranaProduct mp = multiply(mg, mt);
    ASSERT_EQ(to_basis_string<W>(mp.product), r);
    ASSERT_EQ((algebra::Phase{algebra::kPhaseRe[mp.k], algebra::kPhaseIm[mp.k]}), ph);
    ASSERT_EQ(mp.product.weight, MajoranaAlgebra::weight(r, n_sites));
    ASSERT_EQ(mg.weight, MajoranaAlgebra::weight(g, n_sites));

    // W/2 + 1 words always cover the 32W site bits.
    std::vector<std::uint64_t> state(W / 2 + 1);
    for (auto& s : state) s = rng();
    algebra::BasisString<W> paired;  // full sites only, so the value is ±1
    for (std::size_t k = 0; k < 32 * W; ++k)
      if (on(rng)) paired.set(2 * k), paired.set(2 * k + 1);
    const double tr = MajoranaAlgebra::trace(paired, state, n_sites);
    ASSERT_EQ(tr, from_basis_string(paired, 64 * W).trace_with_diag_state(algebra::Bitset::from_slice(state)));
    // Each pair contributes i·Z_k with the prefactor on top, which works out to a sign of
    // (−1)^(empty sites + ⌊pairs/2⌋); one pair on an empty site gives −1, as in the reference
    // case.
    std::uint64_t empty = 0, pairs = paired.popcount() / 2;
    for (std::size_t k = 0; k < 32 * W; ++k)
      if (paired.test(2 * k) && !((state[k / 64] >> (k % 64)) & 1u)) ++empty;
    ASSERT_EQ(tr, ((empty + pairs / 2) % 2) ? -1.0 : 1.0);
  }
}

TEST(MajoranaAlgebra, BasisStringConversions) {
  // Bits at or above n_modes never reach the monomial; the register fixes weight, p and flag.
  algebra::BasisString<2> s;
  // Modes 64 and 100 land in the second word, and mode 100 lies past the 70-mode register.
  for (int m : {0, 1, 5, 63, 64, 100}) s.set(m);
  const MajoranaMonomial m = from_basis_string(s, 70);
  EXPECT_EQ(m.modes, algebra::Bitset::from_slice(std::vector<std::uint64_t>{s.words[0], 1}));
  EXPECT_EQ(m.n_modes, 70u);
  EXPECT_EQ(m, MajoranaMonomial::from_modes(m.modes, 70));
  EXPECT_EQ(m.p, MajoranaMonomial::from_modes(m.modes, 70).p);
  // Lone modes such as 5 leave sites half filled, so the monomial is not number-preserving.
  EXPECT_FALSE(m.is_number_preserving);

  const MajoranaMonomial empty = from_basis_string(s, 0);
  EXPECT_TRUE(empty.modes.empty() && empty.p.empty() && empty.weight == 0 && empty.is_number_preserving);

  // Words beyond the width are dropped; the round trip keeps everything below it.
  const MajoranaMonomial wide = MajoranaMonomial::from_modes(algebra::Bitset::from_slice(std::vector<std::uint64_t>{3, 0, 9}), 192);
  EXPECT_EQ(to_basis_string<2>(wide).words, (std::array<std::uint64_t, 2>{3, 0}));
  EXPECT_EQ(from_basis_string(to_basis_string<4>(wide), 192), wide);
}

}  // namespace
}  // namespace tarvex::majorana
