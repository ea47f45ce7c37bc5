/*
 * Tests PauliAlgebra on interleaved basis strings, where bit 2q is the X part and bit 2q+1 the Z
 * part of qubit q. The checks run exhaustively against dense matrices on up to three qubits, and
 * on named products and the sign of zero phase parts. They also cover traces against state slices
 * shorter than the string, and agreement with a per-qubit phase table at every width in Widths.
 * Finally they test that one-word answers do not depend on the width, and the conversions to and
 * from PauliString, including the errors raised when set bits do not fit.
 */
#include "pauli/algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <tuple>
#include <vector>

#include "core/algebra/widths.h"

namespace tarvex::pauli {
namespace {

using cd = std::complex<double>;
using Matrix = std::vector<cd>;  // row-major, dim × dim

/// Dense operator of an interleaved basis string on n qubits; basis index bit q = qubit q.
Matrix dense(std::uint64_t word, int n) {
  // dim = 2^n; each column is a basis state that the operator sends to a single row.
  const std::size_t dim = std::size_t{1} << n;
  Matrix m(dim * dim);
  for (std::size_t col = 0; col < dim; ++col) {
    std::size_t row = col;
    cd amp = 1.0;
    for (int q = 0; q < n; ++q) {
      // Per qubit, Z's sign is taken on the input bit before X flips it, and then Y gets its extra
      // i.
      const bool xb = (word >> (2 * q)) & 1, zb = (word >> (2 * q + 1)) & 1;
      const bool bit = (col >> q) & 1;
      // Z|b> = (-1)^b |b>, X|b> = |1-b>, Y = iXZ: Y|b> = i(-1)^b |1-b>.
      if (zb && bit) amp = -amp;
      if (xb) row ^= std::size_t{1} << q;
      if (xb && zb) amp *= cd(0, 1);
    }
    // Exactly one nonzero entry per column, ±1 or ±i.
    m[row * dim + col] = amp;
  }
  return m;
}

// A plain cubic product, which is enough for dim ≤ 8.
Matrix matmul(const Matrix& a, const Matrix& b, std::size_t dim) {
  Matrix c(dim * dim);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t k = 0; k < dim; ++k)
      for (std::size_t j = 0; j < dim; ++j) c[i * dim + j] += a[i * dim + k] * b[k * dim + j];
  return c;
}

// Elementwise a = s·b within 1e-12.
bool equal_scaled(const Matrix& a, const Matrix& b, cd s) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - s * b[i]) > 1e-12) return false;
  return true;
}

TEST(PauliAlgebra, DenseMatricesOnUpToThreeQubits) {
  for (int n = 1; n <= 3; ++n) {
    const std::size_t dim = std::size_t{1} << n;
    const std::uint64_t count = std::uint64_t{1} << (2 * n);
    // All 4^n strings on n qubits: 4, 16 and 64.
    for (std::uint64_t g = 0; g < count; ++g) {
      const Matrix mg = dense(g, n);
      // Canonical operators are Hermitian involutions.
      ASSERT_TRUE(equal_scaled(matmul(mg, mg, dim), dense(0, n), 1.0));
      for (double c : {1.0, -1.0, 0.5}) {
        const auto ctx = PauliAlgebra::make_signed_gen_context(algebra::BasisString<1>{{g}}, c);
        for (std::uint64_t t = 0; t < count; ++t) {
          const algebra::BasisString<1> ts{{t}};
          const auto [r, ph] = PauliAlgebra::product(ctx, ts);
          const Matrix mt = dense(t, n), gt = matmul(mg, mt, dim);
          ASSERT_EQ(r.words[0], g ^ t);
          // M_g·M_t = (ph/c)·M_(g^t), so the phase with the coefficient divided out is a power of
          // i.
          ASSERT_TRUE(equal_scaled(gt, dense(r.words[0], n), cd(ph.re, ph.im) / c)) << g << " " << t;
          // Exactly c times a power of i.
          ASSERT_TRUE((ph.re == 0.0 && std::abs(ph.im) == std::abs(c)) || (ph.im == 0.0 && std::abs(ph.re) == std::abs(c)));
          // Anticommutation taken straight from the matrices: M_g·M_t = −M_t·M_g.
          const bool anti = equal_scaled(gt, matmul(mt, mg, dim), -1.0);
          ASSERT_EQ(PauliAlgebra::anticommutes(ctx, ts), anti);
          // Two Hermitian Paulis give a real phase when they commute and an imaginary one when
          // they anticommute.
          ASSERT_EQ(anti, ph.im != 0.0);
          // Inverted-index identity.
          const bool probe = (PauliAlgebra::probe_mask(ctx) & ts).popcount() & 1u;
          ASSERT_EQ(probe, anti);
          ASSERT_FALSE(PauliAlgebra::probe_parity(ctx));
        }
      }
      int weight = 0;
      // The weight counts qubits with either bit set.
      for (int q = 0; q < n; ++q) weight += ((g >> (2 * q)) & 3) != 0;
      EXPECT_EQ(PauliAlgebra::weight(algebra::BasisString<1>{{g}}, n), static_cast<std::uint32_t>(weight));
      for (std::uint64_t state = 0; state < dim; ++state) {
        const std::uint64_t st[1] = {state};
        // The trace on a basis state is the matching diagonal entry of the dense matrix.
        EXPECT_EQ(PauliAlgebra::trace(algebra::BasisString<1>{{g}}, st, n), mg[state * dim + state].real()) << g << " " << state;
      }
    }
  }
}

TEST(PauliAlgebra, NamedProductsAndSigns) {
  struct Case {
    std::uint64_t g, t, r;
    double re, im;
  };
  // Codes 1 = X0, 2 = Z0, 3 = Y0: X·Z = −iY, Z·X = iY, Y·X = −iZ, X·X = I, and the identity times
  // X0·X1 (5) gives X0·X1 itself.
  const Case cases[] = {{1, 2, 3, 0.0, -1.0}, {2, 1, 3, 0.0, 1.0}, {3, 1, 2, 0.0, -1.0}, {1, 1, 0, 1.0, 0.0}, {0, 5, 5, 1.0, 0.0}};
  for (const auto& c : cases) {
    for (double s : {1.0, -1.0}) {
      const auto ctx = PauliAlgebra::make_signed_gen_context(algebra::BasisString<1>{{c.g}}, s);
      const auto [r, ph] = PauliAlgebra::product(ctx, algebra::BasisString<1>{{c.t}});
      EXPECT_EQ(r.words[0], c.r);
      EXPECT_EQ(ph.re, s * c.re);
      EXPECT_EQ(ph.im, s * c.im);
      // The zero part is 0.0·s and keeps the sign of s.
      const double zero_part = c.re == 0.0 ? ph.re : ph.im;
      // EXPECT_EQ treats −0.0 and +0.0 as equal, so signbit checks the sign on its own.
      EXPECT_EQ(std::signbit(zero_part), s < 0);
    }
  }
  const auto x0 = PauliAlgebra::make_signed_gen_context(algebra::BasisString<1>{{1}}, 1.0);
  // X0 and Z0 anticommute; Z1 (bit 3) acts on another qubit, so it commutes with X0.
  EXPECT_TRUE(PauliAlgebra::anticommutes(x0, algebra::BasisString<1>{{2}}));
  EXPECT_FALSE(PauliAlgebra::anticommutes(x0, algebra::BasisString<1>{{8}}));
  // X0·X1 and Z0·Z1 anticommute on both qubits, an even count, so the strings commute.
  EXPECT_FALSE(PauliAlgebra::anticommutes(PauliAlgebra::make_signed_gen_context(algebra::BasisString<1>{{5}}, 1.0), algebra::BasisString<1>{{10}}));
  // 3 is Y0 and 1024 (bit 10) is X5, two qubits.
  EXPECT_EQ(PauliAlgebra::weight(algebra::BasisString<1>{{3 + 1024}}), 2u);
  EXPECT_EQ(PauliAlgebra::basis_kind, 0u);
}

TEST(PauliAlgebra, TraceReadsShortStatesAsZero) {
  algebra::BasisString<8> z;
  z.set(2 * 200 + 1);  // Z on qubit 200, state word 3
  const std::uint64_t short_state[1] = {~0ull};
  // The one-word state has no word 3, which reads as 0, so Z sees an empty qubit and gives +1.
  EXPECT_EQ(PauliAlgebra::trace(z, short_state), 1.0);
  // Qubit 200 is bit 8 of word 3 (192 + 8), set here, so Z gives −1.
  const std::uint64_t long_state[4] = {0, 0, 0, std::uint64_t{1} << (200 - 192)};
  EXPECT_EQ(PauliAlgebra::trace(z, long_state), -1.0);
  EXPECT_EQ(PauliAlgebra::trace(algebra::BasisString<8>{}, long_state), 1.0);
  algebra::BasisString<8> y = z;
  y.set(2 * 200);
  // Adding the X bit makes Y, which flips the qubit, so the diagonal is 0.
  EXPECT_EQ(PauliAlgebra::trace(y, long_state), 0.0);
}

/// Per-qubit oracle: the product's phase is the product of single-qubit phases.
struct Reference {
  static int phase_exponent(int g, int t) {
    // Factor codes (x + 2z): 0 I, 1 X, 2 Z, 3 Y. Table of k with g·t = i^k·(g^t).
    static const int k[4][4] = {{0, 0, 0, 0}, {0, 0, 3, 1}, {0, 1, 0, 3}, {0, 3, 1, 0}};
    return k[g][t];
  }
};

template <class T>
class PauliAlgebraAtWidth : public testing::Test {};
TYPED_TEST_SUITE(PauliAlgebraAtWidth, tarvex::test::Widths, tarvex::test::WidthNames);

TYPED_TEST(PauliAlgebraAtWidth, AgreesWithThePerQubitOracle) {
  constexpr std::size_t W = TypeParam::value;
  std::mt19937_64 rng(2024 + W);
  for (int rep = 0; rep < 200; ++rep) {
    algebra::BasisString<W> g, t;
    for (std::size_t i = 0; i < W; ++i) {
      // Sparse and dense words both appear.
      g.words[i] = rep % 3 == 0 ? rng() & rng() & rng() : rng();
      t.words[i] = rep % 2 == 0 ? rng() & rng() : rng();
    }
    int k = 0, anti = 0;
    std::uint32_t weight = 0;
    for (std::size_t q = 0; q < 32 * W; ++q) {
      const int gq = (g.test(2 * q) ? 1 : 0) + (g.test(2 * q + 1) ? 2 : 0);
      const int tq = (t.test(2 * q) ? 1 : 0) + (t.test(2 * q + 1) ? 2 : 0);
      k += Reference::phase_exponent(gq, tq);
      // A qubit anticommutes when both factors are non-identity and differ; the strings
      // anticommute when an odd number of qubits do.
      anti ^= (gq != 0 && tq != 0 && gq != tq);
      weight += gq != 0;
    }
    const double c = rep % 2 ? -2.0 : 1.0;
    const auto ctx = PauliAlgebra::make_signed_gen_context(g, c);
    const auto [r, ph] = PauliAlgebra::product(ctx, t);
    ASSERT_EQ(r, g ^ t);
    // The per-qubit exponents add up mod 4, and the coefficient scales the phase.
    ASSERT_EQ(ph.re, algebra::kPhaseRe[k & 3] * c) << "W=" << W;
    ASSERT_EQ(ph.im, algebra::kPhaseIm[k & 3] * c) << "W=" << W;
    ASSERT_EQ(PauliAlgebra::anticommutes(ctx, t), anti != 0);
    ASSERT_EQ(((PauliAlgebra::probe_mask(ctx) & t).popcount() & 1u) != 0, anti != 0);
    ASSERT_EQ(PauliAlgebra::weight(g), weight);

    // Diagonal strings: trace against a random state by direct parity.
    algebra::BasisString<W> d;
    // Keeping only the Z bits gives a diagonal string.
    for (std::size_t i = 0; i < W; ++i) d.words[i] = g.words[i] & kZBits;
    // (W + 1)/2 words cover 32W qubits.
    std::vector<std::uint64_t> state((W + 1) / 2);
    for (auto& s : state) s = rng();
    int parity = 0;
    for (std::size_t q = 0; q < 32 * W; ++q)
      if (d.test(2 * q + 1) && ((state[q / 64] >> (q % 64)) & 1)) parity ^= 1;
    ASSERT_EQ(PauliAlgebra::trace(d, state), parity ? -1.0 : 1.0);
    // A string with any X bit is off-diagonal and traces to 0.
    ASSERT_EQ(PauliAlgebra::trace(g, state), (g == d) ? (parity ? -1.0 : 1.0) : 0.0);

    // Round trip through the string form, and agreement with the string product.
    const PauliString sg = from_basis_string<W>(g, 32 * W), st = from_basis_string<W>(t, 32 * W);
    ASSERT_EQ(to_basis_string<W>(sg), g);
    ASSERT_EQ(sg.weight, weight);
    const PauliProduct p = multiply(sg, st);
    ASSERT_EQ(p.k, static_cast<std::uint32_t>(k & 3));
    ASSERT_EQ(to_basis_string<W>(p.product), r);
    ASSERT_EQ(sg.commutes_with(st), anti == 0);
  }
}

/// Weight, trace and product words of one string held at width W.
template <std::size_t W>
auto answers_for_one_word() {
  // 0x39 is X0·Z1·Y2 (weight 3), 0x1E is Z0·Y1·X2, and 0x8A is Z on qubits 0, 1 and 3; state 0b010
  // sets only qubit 1, so the trace is −1. The product 0x27 is Y0·X1·Z2 with exponent 3 + 3 + 3 ≡
  // 1, so the phase is i.
  const std::uint64_t g = 0x39, t = 0x1E, diag = 0x8A;
  const std::uint64_t state[1] = {0b010};
  algebra::BasisString<W> a, b, d;
  a.words[0] = g;
  b.words[0] = t;
  d.words[0] = diag;
  const auto [r, ph] = PauliAlgebra::product(PauliAlgebra::make_signed_gen_context(a, 1.0), b);
  return std::tuple(PauliAlgebra::weight(a), PauliAlgebra::trace(d, state), r.words[0], ph.re, ph.im);
}

TYPED_TEST(PauliAlgebraAtWidth, SameWordsGiveTheAnswersOfOneWord) {
  // Words past the first are zero, so every width must give the one-word answers.
  EXPECT_EQ(answers_for_one_word<TypeParam::value>(), answers_for_one_word<1>());
}

TEST(PauliConversions, ToAndFromBasisString) {
  // x = 5 sets qubits 0 and 2 and z = 6 sets qubits 1 and 2, giving bits 0, 3, 4 and 5, which make
  // 57.
  const PauliString s = PauliString::make(algebra::Bitset::from_slice(std::vector<std::uint64_t>{5}),
                                          algebra::Bitset::from_slice(std::vector<std::uint64_t>{6}), 3);
  EXPECT_EQ(to_basis_string<1>(s).words[0], 57u);
  // With 2 qubits the Y on qubit 2 is dropped, leaving X0 and Z1.
  const PauliString back = from_basis_string<1>(algebra::BasisString<1>{{57}}, 2);
  EXPECT_EQ(back.x.words().size(), 1u);
  EXPECT_EQ(back.x.word(0), 1u);
  EXPECT_EQ(back.z.word(0), 2u);
  EXPECT_EQ(back.n_qubits, 2u);
  EXPECT_EQ(back.weight, 2u);
  const PauliString empty = from_basis_string<1>(algebra::BasisString<1>{}, 0);
  EXPECT_TRUE(empty.x.empty() && empty.z.empty());
  EXPECT_EQ(empty.weight, 0u);

  // A set bit that does not fit ends the call, whatever the string's own qubit count.
  const algebra::Bitset x35 = algebra::Bitset::from_slice(std::vector<std::uint64_t>{std::uint64_t{1} << 35});
  // X on qubit 35 needs bit 70, which is in word 1 of a one-word string, whether the string claims
  // 40 qubits or 30.
  for (const std::uint64_t n : {40u, 30u}) {
    try {
      to_basis_string<1>(PauliString::make(x35, algebra::Bitset(), n));
      FAIL() << n;
    } catch (const InvariantError& e) {
      EXPECT_STREQ(e.what(), "index out of bounds: the len is 1 but the index is 1");
    }
  }
  // Bits at or above n_qubits are kept: X3·Z0 declared on 3 qubits is X3·Z0.
  EXPECT_EQ(to_basis_string<1>(PauliString::make(algebra::Bitset::from_slice(std::vector<std::uint64_t>{8}),
                                                 algebra::Bitset::from_slice(std::vector<std::uint64_t>{1}), 3))
                .words[0],
            0b0100'0010u);
  // The lowest offending qubit names the word.
  const algebra::Bitset z = algebra::Bitset::from_slice(std::vector<std::uint64_t>{0, std::uint64_t{1} << 40 | 1});
  try {
    to_basis_string<2>(PauliString::make(algebra::Bitset(), z, 200));
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 2 but the index is 2");
  }
  // A string wider than the width converts while its set bits fit.
  const PauliString wide = PauliString::make(algebra::Bitset::from_slice(std::vector<std::uint64_t>{1}), algebra::Bitset(), 5000);
  EXPECT_EQ(to_basis_string<1>(wide).words[0], 1u);
  // from_basis_string drops qubits at or above n_qubits inside a word.
  algebra::BasisString<4> full;
  for (auto& w : full.words) w = ~0ull;
  // A full width of 4 holds 128 qubits; on 70 qubits the X plane keeps 64 qubits in word 0 and 6
  // in word 1, hence 0x3F.
  const PauliString cut = from_basis_string<4>(full, 70);
  EXPECT_EQ(cut.x.words().size(), 2u);
  EXPECT_EQ(cut.x.word(1), 0x3Fu);
  EXPECT_EQ(cut.weight, 70u);
  // With n_qubits past the width, the weight counts all 128 qubits the string holds.
  EXPECT_EQ(from_basis_string<4>(full, 1u << 30).weight, 128u);
}

}  // namespace
}  // namespace tarvex::pauli
