#include "core/algebra/tableau.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "core/algebra/widths.h"
#include "majorana/algebra.h"
#include "pauli/algebra.h"

namespace tarvex::algebra {

namespace {

using pauli::PauliAlgebra;
using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;

/// Dense n-qubit matrices (row-major), basis index bit q = qubit q.
struct Dense {
  std::size_t dim;
  std::vector<cd> a;
  explicit Dense(std::size_t d) : dim(d), a(d * d) {}
  cd& at(std::size_t r, std::size_t c) { return a[r * dim + c]; }
  cd at(std::size_t r, std::size_t c) const { return a[r * dim + c]; }
};

Dense operator*(const Dense& x, const Dense& y) {
  Dense z(x.dim);
  for (std::size_t i = 0; i < x.dim; ++i)
    for (std::size_t k = 0; k < x.dim; ++k)
      for (std::size_t j = 0; j < x.dim; ++j) z.at(i, j) += x.at(i, k) * y.at(k, j);
  return z;
}

Dense adjoint(const Dense& x) {
  Dense z(x.dim);
  for (std::size_t i = 0; i < x.dim; ++i)
    for (std::size_t j = 0; j < x.dim; ++j) z.at(i, j) = std::conj(x.at(j, i));
  return z;
}

/// The textbook matrices I, X, Y, Z per qubit, from the interleaved bits (X at 2q, Z at 2q+1).
Dense pauli_matrix(std::uint64_t word, int n) {
  static const cd single[4][2][2] = {
      {{1, 0}, {0, 1}},                      // I
      {{0, 1}, {1, 0}},                      // X
      {{1, 0}, {0, -1}},                     // Z
      {{0, cd(0, -1)}, {cd(0, 1), 0}},       // Y
  };
  Dense m(std::size_t{1} << n);
  for (std::size_t r = 0; r < m.dim; ++r)
    for (std::size_t c = 0; c < m.dim; ++c) {
      cd v = 1;
      for (int q = 0; q < n; ++q) v *= single[(word >> (2 * q)) & 3][(r >> q) & 1][(c >> q) & 1];
      m.at(r, c) = v;
    }
  return m;
}

/// exp(-i theta/2 P) = cos(theta/2) 1 - i sin(theta/2) P.
Dense rotation(std::uint64_t p, double theta, int n) {
  Dense m = pauli_matrix(p, n);
  for (std::size_t i = 0; i < m.dim; ++i)
    for (std::size_t j = 0; j < m.dim; ++j)
      m.at(i, j) = (i == j ? std::cos(theta / 2) : 0.0) - cd(0, std::sin(theta / 2)) * m.at(i, j);
  return m;
}

bool near(const Dense& x, const Dense& y) {
  for (std::size_t i = 0; i < x.a.size(); ++i)
    if (std::abs(x.a[i] - y.a[i]) > 1e-12) return false;
  return true;
}

using Tab = CliffordTableau<1>;
using Row = TableauRow<1>;

Row map(const std::vector<Row>& rows, std::uint64_t s) {
  BasisString<1> b;
  b[0] = s;
  return Tab::apply_rows<pauli::PauliAlgebra>(rows, b);
}

BasisString<1> word(std::uint64_t w) {
  BasisString<1> b;
  b[0] = w;
  return b;
}

/// Every basis string s on n qubits: forward maps B(s) to U^dag B(s) U, inverse to U B(s) U^dag.
void expect_frame_of(const Tab& t, const Dense& u, int n, const char* what) {
  const Dense ud = adjoint(u);
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << (2 * n)); ++s) {
    const Dense b = pauli_matrix(s, n);
    const Row f = map(t.forward, s), i = map(t.inverse, s);
    Dense fs = pauli_matrix(f.image[0], n), is = pauli_matrix(i.image[0], n);
    for (auto& v : fs.a) v *= f.sign;
    for (auto& v : is.a) v *= i.sign;
    ASSERT_TRUE(near(ud * b * u, fs)) << what << " forward s=" << s;
    ASSERT_TRUE(near(u * b * ud, is)) << what << " inverse s=" << s;
  }
}

TEST(CliffordTableau, IdentityFrames) {
  const Tab none;
  EXPECT_TRUE(none.forward.empty() && none.inverse.empty() && none.identity);
  EXPECT_EQ(map(none.forward, 0b1011).image, word(0));
  EXPECT_EQ(map(none.forward, 0b1011).sign, 1.0);

  const Tab three(3);
  ASSERT_EQ(three.forward.size(), 6u);
  EXPECT_TRUE(three.identity);
  const Row r = map(three.forward, ~0ull);
  EXPECT_EQ(r.image, word(0b111111));  // bits at or above 2 * n_units are dropped
  EXPECT_EQ(r.sign, 1.0);

  // A register wider than the string: rows past 64 * W are zero and still the identity.
  Tab wide(40);
  ASSERT_EQ(wide.forward.size(), 80u);
  EXPECT_EQ(wide.forward[70].image, word(0));
  wide.refresh_identity();
  EXPECT_TRUE(wide.identity);
  EXPECT_FALSE(Tab::changes_weight<pauli::PauliAlgebra>(wide.forward, 40));
}

TEST(CliffordTableau, QuarterTurnAboutX) {
  const std::uint64_t X = 0b01, Z = 0b10, Y = 0b11;
  const Tab t = Tab::from_rotation<pauli::PauliAlgebra>(1, word(X), kPi / 2);
  EXPECT_FALSE(t.identity);
  ASSERT_EQ(t.forward.size(), 2u);
  EXPECT_EQ(t.forward[0].image, word(X));
  EXPECT_EQ(t.forward[0].sign, 1.0);
  EXPECT_EQ(t.forward[1].image, word(Y));
  EXPECT_EQ(t.forward[1].sign, 1.0);
  EXPECT_EQ(t.inverse[1].image, word(Y));
  EXPECT_EQ(t.inverse[1].sign, -1.0);
  struct Case {
    bool forward;
    std::uint64_t in, out;
    double sign;
  };
  for (const Case c : {Case{true, Z, Y, 1.0}, Case{true, Y, Z, -1.0}, Case{false, Z, Y, -1.0}, Case{false, Y, Z, 1.0}}) {
    const Row r = map(c.forward ? t.forward : t.inverse, c.in);
    EXPECT_EQ(r.image, word(c.out));
    EXPECT_EQ(r.sign, c.sign);
  }

  Tab frame(1);
  frame.compose<pauli::PauliAlgebra>(t);
  frame.compose<pauli::PauliAlgebra>(t);
  EXPECT_EQ(frame.forward[0].image, word(X));
  EXPECT_EQ(frame.forward[0].sign, 1.0);
  EXPECT_EQ(frame.forward[1].image, word(Z));
  EXPECT_EQ(frame.forward[1].sign, -1.0);
  const Tab back = Tab::from_rotation<pauli::PauliAlgebra>(1, word(X), -kPi / 2);
  frame.compose<pauli::PauliAlgebra>(back);
  EXPECT_FALSE(frame.identity);
  frame.compose<pauli::PauliAlgebra>(back);
  EXPECT_TRUE(frame.identity);
}

TEST(CliffordTableau, RotationRowsEqualConjugationByDenseRotation) {
  for (int n = 1; n <= 3; ++n)
    for (std::uint64_t p = 0; p < (std::uint64_t{1} << (2 * n)); ++p)
      for (const double theta : {kPi / 2, -kPi / 2, 3 * kPi / 2}) {
        const Tab t = Tab::from_rotation<pauli::PauliAlgebra>(n, word(p), theta);
        const Dense u = rotation(p, theta, n);
        expect_frame_of(t, u, n, "rotation");
        // A generator that commutes with every row (the identity) gives the identity frame.
        EXPECT_EQ(t.identity, p == 0) << n << " " << p << " " << theta;
        // A half turn (conjugation by P) is two quarter turns.
        Tab half(n);
        half.compose<pauli::PauliAlgebra>(t);
        half.compose<pauli::PauliAlgebra>(t);
        expect_frame_of(half, rotation(p, 2 * theta, n), n, "half turn");
      }
}

TEST(CliffordTableau, ComposedFramesEqualDenseProducts) {
  std::mt19937_64 rng(5);
  const double angles[] = {kPi / 2, -kPi / 2, kPi};  // a half turn enters as two quarter turns
  for (int n = 1; n <= 3; ++n)
    for (int trial = 0; trial < 40; ++trial) {
      Tab frame(n);
      Dense u = rotation(0, 0.0, n);  // identity matrix
      const int gates = 1 + static_cast<int>(rng() % 6);
      for (int g = 0; g < gates; ++g) {
        const std::uint64_t p = rng() % (std::uint64_t{1} << (2 * n));
        const double theta = angles[rng() % 3];
        const Tab t = Tab::from_rotation<pauli::PauliAlgebra>(n, word(p), theta == kPi ? kPi / 2 : theta);
        frame.compose<pauli::PauliAlgebra>(t);
        if (theta == kPi) frame.compose<pauli::PauliAlgebra>(t);
        // The frame applies earlier gates first: Q -> U^dag Q U with U = R1 R2 ... Rk.
        u = u * rotation(p, theta, n);
      }
      expect_frame_of(frame, u, n, "composed");
      bool is_identity = true;  // U commutes with every B(e_i) iff it is a phase
      for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(n); ++i) {
        const Dense b = pauli_matrix(std::uint64_t{1} << i, n);
        is_identity = is_identity && near(adjoint(u) * b * u, b);
      }
      EXPECT_EQ(frame.identity, is_identity);
    }
}

TEST(CliffordTableau, FramesOfDifferentSizesAndSelfComposition) {
  // A frame folded into itself is the map applied twice.
  Tab frame = Tab::from_rotation<pauli::PauliAlgebra>(2, word(0b0111), kPi / 2);
  frame.compose<pauli::PauliAlgebra>(frame);
  expect_frame_of(frame, rotation(0b0111, kPi, 2), 2, "self");
  // A one-qubit rotation folded into a two-qubit frame: the inverse list takes the other's
  // length; bits without a forward row of the other are dropped, as apply_rows drops them.
  Tab two(2);
  two.compose<pauli::PauliAlgebra>(Tab::from_rotation<pauli::PauliAlgebra>(1, word(0b01), kPi / 2));
  ASSERT_EQ(two.forward.size(), 4u);
  ASSERT_EQ(two.inverse.size(), 2u);
  EXPECT_EQ(two.forward[1].image, word(0b11));
  EXPECT_EQ(two.forward[2].image, word(0));
  EXPECT_EQ(two.inverse[1].image, word(0b11));
  EXPECT_EQ(two.inverse[1].sign, -1.0);
  Tab one(1);
  one.compose<pauli::PauliAlgebra>(Tab::from_rotation<pauli::PauliAlgebra>(2, word(0b1000), kPi / 2));  // Z on qubit 1
  ASSERT_EQ(one.inverse.size(), 4u);
  EXPECT_EQ(one.inverse[2].image, word(0));  // e_2 has no row in the one-qubit frame
  EXPECT_EQ(one.inverse[1].image, word(0b10));
  EXPECT_EQ(one.forward.size(), 2u);
  EXPECT_TRUE(one.identity);
}

TEST(CliffordTableau, FourQuarterTurnsReturnToTheIdentity) {
  for (int n = 1; n <= 3; ++n)
    for (std::uint64_t p = 1; p < (std::uint64_t{1} << (2 * n)); ++p)
      for (const double theta : {kPi / 2, -kPi / 2}) {
        const Tab t = Tab::from_rotation<pauli::PauliAlgebra>(n, word(p), theta);
        Tab frame(n);
        for (int k = 1; k <= 4; ++k) {
          frame.compose<pauli::PauliAlgebra>(t);
          EXPECT_EQ(frame.identity, k == 4) << n << " " << p << " turn " << k;
        }
        for (std::size_t i = 0; i < frame.forward.size(); ++i) {
          EXPECT_EQ(frame.forward[i].image, word(std::uint64_t{1} << i));
          EXPECT_EQ(frame.forward[i].sign, 1.0);
          EXPECT_EQ(frame.inverse[i].image, word(std::uint64_t{1} << i));
          EXPECT_EQ(frame.inverse[i].sign, 1.0);
        }
      }
}

TEST(CliffordTableau, IdentityRotationComposesToNothing) {
  Tab frame = Tab::from_rotation<pauli::PauliAlgebra>(2, word(0b0110), kPi / 2);
  const Tab before = frame;
  const Tab nothing = Tab::from_rotation<pauli::PauliAlgebra>(2, word(0), kPi / 2);
  EXPECT_TRUE(nothing.identity);
  frame.compose<pauli::PauliAlgebra>(nothing);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frame.forward[i].image, before.forward[i].image);
    EXPECT_EQ(frame.forward[i].sign, before.forward[i].sign);
    EXPECT_EQ(frame.inverse[i].image, before.inverse[i].image);
  }
  EXPECT_THROW(Tab::from_rotation<pauli::PauliAlgebra>(2, word(1), 0.3), InvariantError);
}

/// Wide registers: forward then inverse is the identity map on keys, signs multiplying to +1.
template <std::size_t W>
void check_round_trip(std::size_t n_units, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto random_string = [&](std::size_t bits) {
    BasisString<W> s;
    for (std::size_t j = 0; j < bits; ++j) s.set(rng() % (2 * n_units));
    return s;
  };
  CliffordTableau<W> frame(n_units);
  for (int g = 0; g < 30; ++g)
    frame.template compose<pauli::PauliAlgebra>(CliffordTableau<W>::template from_rotation<pauli::PauliAlgebra>(
        n_units, random_string(1 + rng() % 4), rng() % 2 ? kPi / 2 : -kPi / 2));
  ASSERT_FALSE(frame.identity);
  for (int i = 0; i < 200; ++i) {
    const BasisString<W> s = random_string(rng() % 12);
    const auto f = CliffordTableau<W>::template apply_rows<pauli::PauliAlgebra>(frame.forward, s);
    const auto b = CliffordTableau<W>::template apply_rows<pauli::PauliAlgebra>(frame.inverse, f.image);
    ASSERT_EQ(b.image, s) << "W=" << W;
    ASSERT_EQ(f.sign * b.sign, 1.0) << "W=" << W;
    // A Clifford map preserves commutation: check against a second string.
    const BasisString<W> t = random_string(rng() % 12);
    const auto ft = CliffordTableau<W>::template apply_rows<pauli::PauliAlgebra>(frame.forward, t);
    const auto cs = pauli::PauliAlgebra::make_signed_gen_context<W>(s, 1.0);
    const auto cf = pauli::PauliAlgebra::make_signed_gen_context<W>(f.image, 1.0);
    ASSERT_EQ(pauli::PauliAlgebra::anticommutes(cs, t), pauli::PauliAlgebra::anticommutes(cf, ft.image));
  }
}

TEST(CliffordTableau, ForwardThenInverseIsTheIdentityOnWideRegisters) {
  check_round_trip<1>(32, 1);
  check_round_trip<2>(50, 2);
  check_round_trip<8>(256, 3);
  check_round_trip<64>(2048, 4);
}

TEST(CliffordTableau, ChangesWeight) {
  const std::uint64_t XX = 0b0101, X0 = 0b01;
  EXPECT_TRUE(Tab::changes_weight<pauli::PauliAlgebra>(Tab::from_rotation<pauli::PauliAlgebra>(2, word(XX), kPi / 2).forward, 2));
  EXPECT_FALSE(Tab::changes_weight<pauli::PauliAlgebra>(Tab::from_rotation<pauli::PauliAlgebra>(2, word(X0), kPi / 2).forward, 2));
  EXPECT_FALSE(Tab::changes_weight<pauli::PauliAlgebra>({}, 0));
  // Two bits of one unit still touch one unit; a zero image of a real row touches none.
  std::vector<Row> rows = {Row{word(0b11), 1.0}, Row{word(0b10), -1.0}};
  EXPECT_FALSE(Tab::changes_weight<pauli::PauliAlgebra>(rows, 1));
  rows[1].image = word(0);
  EXPECT_TRUE(Tab::changes_weight<pauli::PauliAlgebra>(rows, 1));
}

/// The row test against every string of a small register: a quarter turn is reported as
/// weight-changing exactly when it changes the weight of some string.
template <class A>
void check_weight_test_is_exact(std::size_t n_units) {
  const std::uint64_t all = std::uint64_t{1} << (2 * n_units);
  for (std::uint64_t g = 0; g < all; ++g) {
    for (const double theta : {kPi / 2, -kPi / 2}) {
      const Tab t = Tab::from_rotation<A>(n_units, word(g), theta);
      bool any = false;
      for (std::uint64_t s = 0; s < all && !any; ++s)
        any = A::weight(Tab::apply_rows<A>(t.forward, word(s)).image, n_units) != A::weight(word(s), n_units);
      EXPECT_EQ(Tab::changes_weight<A>(t.forward, n_units), any) << g;
    }
  }
}

TEST(CliffordTableau, ChangesWeightIsExactForEveryAlgebra) {
  check_weight_test_is_exact<pauli::PauliAlgebra>(3);
  check_weight_test_is_exact<majorana::MajoranaAlgebra>(3);
  // A quadratic generator across two sites moves a mode to another site: one site touched either
  // way, yet the Jordan-Wigner weight of that mode changes.
  EXPECT_TRUE(Tab::changes_weight<majorana::MajoranaAlgebra>(
      Tab::from_rotation<majorana::MajoranaAlgebra>(2, word(0b0101), kPi / 2).forward, 2));
  EXPECT_FALSE(Tab::changes_weight<majorana::MajoranaAlgebra>(
      Tab::from_rotation<majorana::MajoranaAlgebra>(2, word(0b1100), kPi / 2).forward, 2));
}

/// The read-out tables against apply_rows, image and sign, for keys of every density (bits
/// without a row included) through rows of three kinds: Clifford frames composed of random
/// quarter turns, arbitrary images with random signs (the tables regroup an exact product, so
/// they need no Clifford map), and a register that ends inside a chunk.
template <class A, std::size_t W>
void check_lookup_equals_apply_rows(std::uint64_t seed) {
  using T = CliffordTableau<W>;
  std::mt19937_64 rng(seed);
  const auto random_key = [&](double density) {
    BasisString<W> s;
    for (std::size_t p = 0; p < BasisString<W>::kBits; ++p)
      if (std::uniform_real_distribution<double>(0, 1)(rng) < density) s.set(p);
    return s;
  };
  const auto expect_same = [&](std::span<const TableauRow<W>> rows, const char* what) {
    const FrameLookup<A, W> lookup(rows, ~std::size_t{0});
    ASSERT_TRUE(lookup.tabled()) << what;
    for (int i = 0; i < (W >= 64 ? 25 : W >= 32 ? 60 : 150); ++i) {
      const BasisString<W> key = random_key(std::array{0.003, 0.03, 0.2, 0.5, 0.97}[i % 5]);
      const auto want = T::template apply_rows<A>(rows, key);
      const auto got = lookup.map(key);
      ASSERT_EQ(got.image, want.image) << what << " W=" << W << " key " << i;
      ASSERT_EQ(got.sign, want.sign) << what << " W=" << W << " key " << i;
    }
  };
  for (const std::size_t n_units : {32 * W, 32 * W - 3}) {
    T frame(n_units);
    for (int g = 0; g < 24; ++g) {
      BasisString<W> gen;
      for (int j = 1 + static_cast<int>(rng() % 4); j > 0; --j) gen.set(rng() % (2 * n_units));
      frame.template compose<A>(T::template from_rotation<A>(n_units, gen, rng() % 2 ? kPi / 2 : -kPi / 2));
    }
    ASSERT_FALSE(frame.identity);
    expect_same(frame.forward, "frame");
    expect_same(frame.inverse, "inverse");
    std::vector<TableauRow<W>> rows(2 * n_units);
    for (TableauRow<W>& r : rows) r = TableauRow<W>{random_key(rng() % 2 ? 0.01 : 0.3), rng() % 2 ? 1.0 : -1.0};
    expect_same(rows, "arbitrary rows");
  }
}

template <class T>
class FrameLookupTest : public testing::Test {};
TYPED_TEST_SUITE(FrameLookupTest, test::Widths, test::WidthNames);

TYPED_TEST(FrameLookupTest, MapsLikeApplyRows) {
  constexpr std::size_t W = TypeParam::value;
  check_lookup_equals_apply_rows<pauli::PauliAlgebra, W>(11 + W);
  check_lookup_equals_apply_rows<majorana::MajoranaAlgebra, W>(23 + W);
}

TEST(FrameLookup, WithoutTablesFallsBackToApplyRows) {
  // Too few keys to pay for the tables, and a sign the exponents cannot carry.
  const Tab t = Tab::from_rotation<pauli::PauliAlgebra>(2, word(0b0111), kPi / 2);
  EXPECT_FALSE((FrameLookup<pauli::PauliAlgebra, 1>(t.forward, 3).tabled()));
  std::vector<Row> rows = t.forward;
  rows[1].sign = 0.5;
  const FrameLookup<pauli::PauliAlgebra, 1> lookup(rows, ~std::size_t{0});
  EXPECT_FALSE(lookup.tabled());
  for (std::uint64_t s = 0; s < 16; ++s) {
    EXPECT_EQ(lookup.map(word(s)).image, map(rows, s).image);
    EXPECT_EQ(lookup.map(word(s)).sign, map(rows, s).sign);
  }
}

}  // namespace
}  // namespace tarvex::algebra
