/*
 * Tests the matrix product state building blocks. MpsTensor::from_strided copies a strided byte
 * buffer of complex elements into logical (left bond, physical, right bond) order. Mps::make
 * checks the shapes and reports the first problem it finds as a ValueError, or an InvariantError
 * when data and shape disagree. Environments::make builds left and right transfer matrices whose
 * full contraction must equal the dense state's squared norm. apply_transfer is compared against
 * its defining sum.
 */
#include "hybrid/mps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/errors.h"
#include "core/invariant.h"
#include "hybrid/test_support.h"

namespace tarvex::hybrid {
namespace {

using test::dense_state;
using test::random_mps;
using test::random_tensor;
using test::shape_tensor;

TEST(MpsTensor, FromStridedFollowsLogicalIndices) {
  std::mt19937_64 rng(7);
  const MpsTensor ref = random_tensor(rng, 3, 2, 4);
  // Fortran order, then a C-order buffer read backwards along every axis, both at an odd byte
  // offset so that no element is aligned.
  std::vector<std::byte> f(1 + ref.data.size() * 16);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t s = 0; s < 2; ++s)
      for (std::size_t b = 0; b < 4; ++b) std::memcpy(f.data() + 1 + 16 * (a + 3 * (s + 2 * b)), &ref.at(a, s, b), 16);
  const MpsTensor from_f = MpsTensor::from_strided(f.data() + 1, {3, 2, 4}, {16, 48, 96});
  EXPECT_EQ(from_f.data, ref.data);

  std::vector<std::byte> c(1 + ref.data.size() * 16);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t s = 0; s < 2; ++s)
      for (std::size_t b = 0; b < 4; ++b)
        std::memcpy(c.data() + 1 + 16 * (((2 - a) * 2 + (1 - s)) * 4 + (3 - b)), &ref.at(a, s, b), 16);
  // Reversed C order stores (0,0,0) in the last slot, so the read starts there with strides
  // −16·2·4 = −128, −16·4 = −64 and −16.
  const std::byte* last = c.data() + 1 + 16 * (ref.data.size() - 1);
  const MpsTensor from_rev = MpsTensor::from_strided(last, {3, 2, 4}, {-128, -64, -16});
  EXPECT_EQ(from_rev.data, ref.data);
  EXPECT_EQ((std::array<std::size_t, 3>{from_rev.chi_l, from_rev.d, from_rev.chi_r}), (std::array<std::size_t, 3>{3, 2, 4}));

  // A zero-length axis means no element is read, so a null pointer and zero strides are accepted.
  const MpsTensor empty = MpsTensor::from_strided(nullptr, {1, 2, 0}, {0, 0, 16});
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.d, 2u);
}

TEST(Mps, StructuralChecksInOrder) {
  struct Case {
    std::vector<std::array<std::size_t, 3>> shapes;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, "Mps must have at least one site"},
      {{{2, 2, 1}, {1, 3, 1}}, "left boundary bond must be 1, got 2"},
      {{{1, 3, 1}, {1, 2, 4}}, "right boundary bond must be 1, got 4"},
      {{{1, 3, 1}}, "site 0 has physical dimension 3, expected 2"},
      {{{1, 2, 3}, {2, 2, 1}}, "bond mismatch between site 0 (chi_r=3) and site 1 (chi_l=2)"},
      // A site's dimension is checked before its bond, and earlier sites before later ones.
      {{{1, 2, 2}, {2, 4, 3}, {2, 2, 1}}, "site 1 has physical dimension 4, expected 2"},
      {{{1, 2, 2}, {2, 2, 3}, {2, 5, 1}}, "bond mismatch between site 1 (chi_r=3) and site 2 (chi_l=2)"},
      {{{1, 2, 1}}, nullptr},
      {{{1, 2, 0}, {0, 2, 1}}, nullptr},
  };
  // Accepted cases must yield one site per shape, a zero bond included.
  for (const Case& c : cases) {
    std::vector<MpsTensor> tensors;
    for (const auto& s : c.shapes) tensors.push_back(shape_tensor(s[0], s[1], s[2]));
    SCOPED_TRACE(c.message ? c.message : "accepted");
    if (!c.message) {
      EXPECT_EQ(Mps::make(std::move(tensors)).n(), c.shapes.size());
      continue;
    }
    try {
      Mps::make(std::move(tensors));
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A data vector one element short of its shape is an internal error, not a user ValueError.
TEST(Mps, BrokenTensorIsAnInternalError) {
  MpsTensor t = shape_tensor(1, 2, 1);
  t.data.pop_back();
  std::vector<MpsTensor> v;
  v.push_back(std::move(t));
  EXPECT_THROW(Mps::make(std::move(v)), InvariantError);
}

TEST(Environments, MatchDenseNormAndShapes) {
  std::mt19937_64 rng(11);
  for (std::size_t n = 1; n <= 7; ++n) {
    const Mps mps = random_mps(rng, n, 5);
    const Environments env = Environments::make(mps);
    const std::vector<Complex> psi = dense_state(mps);
    double norm = 0.0;
    for (const Complex& a : psi) norm += std::norm(a);
    // There are n + 1 environments of each kind, and environment k is a chi_l × chi_l matrix over
    // site k's left bond.
    ASSERT_EQ(env.left.size(), n + 1);
    ASSERT_EQ(env.right.size(), n + 1);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(env.left[k].size(), mps.sites[k].chi_l * mps.sites[k].chi_l);
      EXPECT_EQ(env.right[k].size(), mps.sites[k].chi_l * mps.sites[k].chi_l);
    }
    // The 1 × 1 boundary environments are the identity, and right[0] holds the whole contraction
    // ⟨Ψ|Ψ⟩.
    EXPECT_EQ(env.left[0], EnvMatrix{Complex(1, 0)});
    EXPECT_EQ(env.right[n], EnvMatrix{Complex(1, 0)});
    EXPECT_NEAR(env.norm().real(), norm, 1e-12 * norm);
    EXPECT_NEAR(env.norm().imag(), 0.0, 1e-12 * norm);
    EXPECT_NEAR(std::abs(env.right[0][0] - env.norm()), 0.0, 1e-12 * norm);
  }
}

// A zero bond leaves nothing to sum, so the norm and right[0] are exactly 0.
TEST(Environments, ZeroBondGivesZeroNorm) {
  std::vector<MpsTensor> v;
  v.push_back(shape_tensor(1, 2, 0));
  v.push_back(shape_tensor(0, 2, 1));
  const Environments env = Environments::make(Mps::make(std::move(v)));
  EXPECT_EQ(env.norm(), Complex(0, 0));
  EXPECT_EQ(env.right[0], EnvMatrix{Complex(0, 0)});
}

TEST(ApplyTransfer, MatchesDefiningSum) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g;
  const MpsTensor a = random_tensor(rng, 3, 2, 4);
  EnvMatrix e(9);
  for (Complex& x : e) x = {g(rng), g(rng)};
  Op2 op;
  for (Complex& x : op) x = {g(rng), g(rng)};
  for (const Op2* o : {static_cast<const Op2*>(nullptr), static_cast<const Op2*>(&op)}) {
    // Here e is 3 × 3 over the left bond and the result is 4 × 4 over the right bond.
    const EnvMatrix r = apply_transfer(e, 3, a, o);
    ASSERT_EQ(r.size(), 16u);
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t bp = 0; bp < 4; ++bp) {
        Complex want = 0;
        for (std::size_t x = 0; x < 3; ++x)
          for (std::size_t xp = 0; xp < 3; ++xp)
            for (std::size_t s = 0; s < 2; ++s)
              for (std::size_t sp = 0; sp < 2; ++sp) {
                // A null operator is treated as the identity, weight 1 when s equals sp.
                const Complex w = o ? (*o)[s * 2 + sp] : Complex(s == sp ? 1.0 : 0.0);
                want += e[x * 3 + xp] * w * a.at(x, sp, b) * std::conj(a.at(xp, s, bp));
              }
        EXPECT_NEAR(std::abs(r[b * 4 + bp] - want), 0.0, 1e-12) << b << "," << bp;
      }
  }
  // 8 is not 3², and a bond of 2 disagrees with the tensor's left bond of 3.
  EXPECT_THROW(apply_transfer(EnvMatrix(8), 3, a, nullptr), InvariantError);
  EXPECT_THROW(apply_transfer(EnvMatrix(4), 2, a, nullptr), InvariantError);
  const MpsTensor d3 = shape_tensor(1, 3, 1);
  // A 2 × 2 operator cannot act on a site of physical dimension 3.
  EXPECT_THROW(apply_transfer(EnvMatrix(1), 1, d3, &op), InvariantError);
}

}  // namespace
}  // namespace tarvex::hybrid
