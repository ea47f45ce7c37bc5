/*
 * Checks the fields MajoranaMonomial::from_modes derives from a mode mask (weight, parity plane p,
 * number-preserving flag) on hand cases and against the Jordan-Wigner oracle. It also covers the
 * byte form of keys and its limits, products, commutation and traces against the oracle's
 * operators, and rebuilding a monomial from the two planes stored in sparse rows. Sites pair modes
 * 2k and 2k+1.
 */
#include "majorana/monomial.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/storage/sparse.h"
#include "majorana/jw_oracle.h"

namespace tarvex::majorana {
namespace {

// Four words, so the modes used here stay below 256.
algebra::Bitset mask_of(std::initializer_list<int> modes) {
  std::vector<std::uint64_t> w(4, 0);
  for (int m : modes) w[m / 64] |= std::uint64_t{1} << (m % 64);
  return algebra::Bitset::from_slice(w);
}

MajoranaMonomial mono(std::initializer_list<int> modes, std::uint64_t n_modes) {
  return MajoranaMonomial::from_modes(mask_of(modes), n_modes);
}

TEST(MajoranaMonomial, WeightParityAndFlag) {
  struct Case {
    std::initializer_list<int> modes;
    std::uint64_t n_modes;
    std::uint32_t weight;
    std::initializer_list<int> p;
    bool number_preserving;
  };
  // Every row fits p bit k = parity of the modes on sites 0..k, and the flag is set exactly when p
  // is empty: {1,2,3} on 4 modes has one mode up to site 0 and three up to site 1, so p = {0,1}.
  const Case cases[] = {
      {{0}, 0, 0, {}, true},
      {{0}, 1, 0, {}, true},
      {{0}, 2, 1, {0}, false},
      {{0, 1}, 2, 1, {}, true},
      {{2}, 4, 2, {1}, false},
      {{0, 1, 2}, 4, 1, {1}, false},
      {{1, 2, 3}, 4, 2, {0, 1}, false},
      // An odd register's last mode belongs to no site.
      {{4}, 5, 0, {}, true},
      {{0, 4}, 5, 1, {0, 1}, false},
      // Modes past the register stay in the mask but count nowhere.
      {{0, 1, 9, 130}, 4, 1, {}, true},
  };
  for (const auto& c : cases) {
    // Under Jordan-Wigner mode 2 alone is Z0·X1, weight 2, and {0,1,2} reduces to X1, weight 1.
    const MajoranaMonomial m = mono(c.modes, c.n_modes);
    EXPECT_EQ(m.weight, c.weight) << c.n_modes;
    EXPECT_EQ(m.p, mask_of(c.p)) << c.n_modes;
    EXPECT_EQ(m.is_number_preserving, c.number_preserving) << c.n_modes;
    // The mask itself is kept as given, including modes past the register.
    EXPECT_EQ(m.modes, mask_of(c.modes));
  }
  // The weight is the Jordan-Wigner one on every register of up to five sites.
  for (std::uint64_t n = 1; n <= 5; ++n)
    for (std::uint64_t g = 0; g < (std::uint64_t{1} << (2 * n)); ++g)
      ASSERT_EQ(MajoranaMonomial::from_modes(algebra::Bitset::from_slice(std::vector<std::uint64_t>{g}), 2 * n).weight,
                test::jw_weight(g, static_cast<int>(n)));
}

TEST(MajoranaMonomial, KeyBytes) {
  // A key takes ⌈n_modes/8⌉ bytes with mode m in bit m mod 8 of byte m/8: 20 modes give 3 zero
  // bytes, and modes 0 and 9 on 10 modes give {1, 2}.
  EXPECT_EQ(mono({}, 20).to_bytes_vec(), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(mono({0, 9}, 10).to_bytes_vec(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(mono({0}, 0).to_bytes_vec(), std::vector<std::uint8_t>{});
  EXPECT_EQ(mono({0}, 1).to_bytes_vec(), std::vector<std::uint8_t>{1});
  // A mode past the key's bytes is lost; an odd register's last mode is written.
  EXPECT_EQ(mono({1, 17}, 16).to_bytes_vec(), (std::vector<std::uint8_t>{2, 0}));
  // Nine modes need two bytes, so mode 8 sits in bit 0 of byte 1.
  EXPECT_EQ(mono({8}, 9).to_bytes_vec(), (std::vector<std::uint8_t>{0, 1}));

  // A long key keeps every bit in the mask; its own bytes come back in the short form.
  const std::vector<std::uint8_t> key{0x03, 0x00, 0x80};
  // The key has 3 bytes for an 8-mode register.
  const MajoranaMonomial m = MajoranaMonomial::from_bytes_vec(key, key.size(), 8);
  EXPECT_EQ(m.modes, mask_of({0, 1, 23}));
  // On 4 sites, site 0 is full and mode 23 lies past the register, so the weight is 1.
  EXPECT_EQ(m.weight, 1u);
  EXPECT_TRUE(m.is_number_preserving);
  // Re-encoded on 8 modes, the single byte holds only modes 0 and 1.
  EXPECT_EQ(m.to_bytes_vec(), std::vector<std::uint8_t>{0x03});
  EXPECT_TRUE(MajoranaMonomial::from_bytes_vec({}, 0, 0).modes.empty());
  // A key shorter than its register is refused before anything is sized from the register.
  try {
    // A register of 2^60 modes needs 2^57 = 144115188075855872 bytes, far more than the key's 3.
    MajoranaMonomial::from_bytes_vec(key, key.size(), std::uint64_t{1} << 60);
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "range end index 144115188075855872 out of range for slice of length 3");
  }
}

TEST(MajoranaMonomial, ProductsCommutationAndTraces) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 400; ++trial) {
    // One to four sites, with both masks cut down to their 2n modes.
    const std::uint64_t n = 1 + rng() % 4;  // sites
    const std::uint64_t g = rng() & ((std::uint64_t{1} << (2 * n)) - 1), t = rng() & ((std::uint64_t{1} << (2 * n)) - 1);
    const auto a = MajoranaMonomial::from_modes(algebra::Bitset::from_slice(std::vector<std::uint64_t>{g}), 2 * n);
    const auto b = MajoranaMonomial::from_modes(algebra::Bitset::from_slice(std::vector<std::uint64_t>{t}), 2 * n);
    const MajoranaProduct p = multiply(a, b);
    // The product's modes are the XOR of the two masks, on the same register.
    EXPECT_EQ(p.product, MajoranaMonomial::from_modes(algebra::bit_xor(a.modes, b.modes), 2 * n));
    EXPECT_EQ(p.product.p, MajoranaMonomial::from_modes(p.product.modes, 2 * n).p);
    EXPECT_EQ(p.product.weight, test::jw_weight(g ^ t, static_cast<int>(n)));
    // resulting_weight gives the product's weight without forming the product.
    EXPECT_EQ(p.product.weight, a.resulting_weight(b));
    EXPECT_EQ(p.product.is_number_preserving, MajoranaMonomial::number_preserving(p.product.modes, 2 * n));
    // Phase and commutation against the operators.
    const test::cd phase(algebra::kPhaseRe[p.k], algebra::kPhaseIm[p.k]);
    const test::Amp tb = test::act(t, 0), gtb = test::act(g, tb.state), rb = test::act(g ^ t, 0);
    // Checked on the vacuum only: M_g·M_t|0> must equal i^k·M_(g^t)|0>.
    EXPECT_LT(std::abs(gtb.c * tb.c - phase * rb.c), 1e-12);
    // Swapping the operands changes k by 2 exactly when the two monomials anticommute.
    EXPECT_EQ(a.commutes_with(b), multiply(b, a).k == p.k);
    for (std::uint64_t s = 0; s < (std::uint64_t{1} << n); ++s) {
      const test::Amp ms = test::act(g, s);
      // The trace on state s is the oracle's diagonal amplitude, which is zero when M_g moves s.
      EXPECT_EQ(a.trace_with_diag_state(algebra::Bitset::from_slice(std::vector<std::uint64_t>{s})),
                ms.state == s ? ms.c.real() : 0.0);
    }
  }
  // A right operand of another register brings its parity into the left one's register.
  const MajoranaMonomial left = mono({0}, 8), right = mono({5}, 4);
  const MajoranaProduct p = multiply(left, right);
  // Mode 5 lies past the right operand's 4 modes, yet it still counts in the 8-mode result.
  EXPECT_EQ(p.product.n_modes, 8u);
  EXPECT_EQ(p.product.p, mono({0, 5}, 8).p);
  EXPECT_EQ(p.product.weight, mono({0, 5}, 8).weight);
  // Only mode 1 is in both masks.
  EXPECT_EQ(mono({1}, 2).overlap(mono({1, 3, 200}, 2)), 1u);
}

TEST(MajoranaBasis, StoredRowsGiveBackTheMonomial) {
  std::mt19937_64 rng(8);
  for (int trial = 0; trial < 300; ++trial) {
    // Registers of up to 299 modes, so up to 8 words of planes.
    const std::uint64_t n_modes = rng() % 300;
    // Plane widths round up to 1, 2, 4 or 8 words.
    const std::size_t words = n_modes <= 64 ? 1 : n_modes <= 128 ? 2 : n_modes <= 256 ? 4 : 8;
    std::vector<std::uint64_t> mask(words, 0);
    // Every third trial uses a dense mask.
    const double density = trial % 3 == 0 ? 0.5 : 0.03;
    std::bernoulli_distribution on(density);
    for (std::uint64_t m = 0; m < n_modes; ++m)
      if (on(rng)) mask[m / 64] |= std::uint64_t{1} << (m % 64);
    const MajoranaMonomial m = MajoranaMonomial::from_modes(algebra::Bitset::from_slice(mask), n_modes);
    std::vector<bool> modes(n_modes);
    for (std::uint64_t j = 0; j < n_modes; ++j) modes[j] = m.modes.test(j);
    // With n_modes/2 sites, an odd register's last mode is left out, matching the table.
    ASSERT_EQ(m.weight, test::rule_weight(modes, n_modes / 2));

    storage::SparseRows rows(words);
    std::vector<std::uint64_t> p(words, 0);
    std::copy(m.p.words().begin(), m.p.words().end(), p.begin());
    // A single row holds the mask and p planes, which are decoded into the two halves of buf.
    rows.push_planes(mask, p);
    std::vector<std::uint64_t> buf(2 * words);
    rows.decode_into(0, std::span(buf).first(words), std::span(buf).subspan(words));
    const MajoranaMonomial back = MajoranaBasis::term_from_planes(std::span(buf).first(words), std::span(buf).subspan(words), n_modes);
    ASSERT_EQ(back, m);
    ASSERT_EQ(back.p, m.p);
    ASSERT_EQ(back.weight, m.weight);
    ASSERT_EQ(back.is_number_preserving, m.is_number_preserving);
    // The weight also follows from the row's set positions alone, given the plane width in bits.
    ASSERT_EQ(MajoranaBasis::weight_sparse(rows.row_positions(0), static_cast<std::uint32_t>(rows.plane_bits()), n_modes),
              m.weight)
        << n_modes;
  }
  // A stray p bit past the register counts in the rebuilt weight but not in the sparse one.
  storage::SparseRows rows(1);
  const std::vector<std::uint64_t> modes{0b1}, p{0b11 | (std::uint64_t{1} << 5)};
  rows.push_planes(modes, p);
  EXPECT_EQ(MajoranaBasis::term_from_planes(modes, p, 4).weight, 2u);
  EXPECT_EQ(MajoranaBasis::weight_sparse(rows.row_positions(0), 64, 4), 1u);
  // A single mode makes no site, so the weight is 0.
  EXPECT_EQ(MajoranaBasis::weight_sparse(rows.row_positions(0), 64, 1), 0u);
}

}  // namespace
}  // namespace tarvex::majorana
