#include "core/storage/sparse.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/invariant.h"
#include "core/storage/term_store.h"
#include "pauli/string.h"

namespace tarvex::storage {

namespace {

using U64 = std::vector<std::uint64_t>;

TEST(SparseRows, LayoutAndReservedBytes) {
  SparseRows rows(1);
  EXPECT_EQ(rows.rows(), 0u);
  EXPECT_EQ(rows.plane_bits(), 64u);
  EXPECT_EQ(rows.resident_bytes(), 8u);
  rows.push_planes(U64{0b101}, U64{0b10});
  EXPECT_EQ(rows.positions(), (std::vector<std::uint32_t>{0, 2, 65}));
  EXPECT_EQ(rows.offsets(), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(rows.resident_bytes(), 8u * 4 + 4u * 4);
  // An empty row repeats the last offset.
  rows.push_planes(U64{0}, U64{0});
  EXPECT_EQ(rows.offsets(), (std::vector<std::size_t>{0, 3, 3}));

  U64 p0 = {~0ull}, p1 = {~0ull};  // earlier data is cleared
  rows.decode_into(0, p0, p1);
  EXPECT_EQ(p0, U64{0b101});
  EXPECT_EQ(p1, U64{0b10});
  rows.decode_into(1, p0, p1);
  EXPECT_EQ(p0, U64{0});
  EXPECT_EQ(p1, U64{0});
  EXPECT_THROW(rows.decode_into(2, p0, p1), InvariantError);
  U64 none;
  EXPECT_THROW(rows.decode_into(0, none, p1), InvariantError);
}

TEST(SparseRows, GrowthRules) {
  struct Step {
    bool block;
    std::size_t n;  // positions appended
    std::size_t positions_cap, offsets_cap;
  };
  // One at a time: max(2·cap, 4) per full append; blocks: max(needed, 2·cap, 4).
  const Step steps[] = {{false, 3, 4, 4}, {false, 10, 16, 4}, {true, 1, 16, 4}, {true, 30, 44, 8}, {true, 1, 88, 8}};
  SparseRows rows(4);
  std::size_t bit = 0;
  for (const Step& s : steps) {
    if (s.block) {
      std::vector<std::uint32_t> pos;
      for (std::size_t i = 0; i < s.n; ++i) pos.push_back(static_cast<std::uint32_t>(i));
      rows.push_positions(pos);
    } else {
      U64 p0(4, 0), p1(4, 0);
      for (std::size_t i = 0; i < s.n; ++i, ++bit) p0[bit % 256 / 64] |= std::uint64_t{1} << (bit % 64);
      rows.push_planes(p0, p1);
    }
    EXPECT_EQ(rows.positions().capacity(), s.positions_cap);
    EXPECT_EQ(rows.offsets().capacity(), s.offsets_cap);
  }
  const SparseRows copy = rows.clone();
  EXPECT_EQ(copy.positions().capacity(), copy.positions().size());
  EXPECT_EQ(copy.offsets().capacity(), copy.offsets().size());
  EXPECT_EQ(copy.resident_bytes(), 8 * (rows.rows() + 1) + 4 * rows.positions().size());
  rows.push_positions(std::vector<std::uint32_t>{7});
  EXPECT_EQ(copy.rows(), rows.rows() - 1);
}

TEST(SparseRows, WidthLimits) {
  EXPECT_NO_THROW(SparseRows(33554432));
  try {
    SparseRows r(33554433);
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "term width (4294967424 positions) exceeds the sparse position representation");
  }
  try {
    SparseRows r(std::size_t{1} << 57);
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "term stride overflows a usize");
  }
}

TEST(TermStore, DecodeCloneAndWiden) {
  TermStore<float> s(2, 100);
  s.keys.push_planes(U64{0, 1}, U64{2});
  s.coeffs.push_back(0.1f);
  s.keys.push_planes(U64{}, U64{});
  s.coeffs.push_back(-3.0f);

  U64 buf(4, 0);
  const pauli::PauliString t = s.decode_term<pauli::PauliBasis>(0, buf);
  EXPECT_EQ(t.x.word(1), 1u);
  EXPECT_EQ(t.z.word(0), 2u);
  EXPECT_EQ(t.n_qubits, 100u);
  EXPECT_EQ(t.weight, 2u);
  U64 longer(5, 9);
  EXPECT_EQ(s.decode_term<pauli::PauliBasis>(0, longer), t);
  EXPECT_EQ(longer[4], 9u);
  U64 short_buf(3, 0);
  try {
    s.decode_term<pauli::PauliBasis>(0, short_buf);
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "decode buffer must hold both planes");
  }

  const TermStore<double> wide = s.widen();
  EXPECT_EQ(wide.coeffs, (std::vector<double>{static_cast<double>(0.1f), -3.0}));
  EXPECT_EQ(wide.words, 2u);
  EXPECT_EQ(wide.n_units, 100u);
  EXPECT_NE(wide.keys.positions().data(), s.keys.positions().data());
  TermStore<float> c = s.clone();
  c.coeffs[0] = 5.0f;
  EXPECT_EQ(s.coeffs[0], 0.1f);

  // A coefficient vector shorter than the rows is a broken invariant.
  s.keys.push_planes(U64{1}, U64{});
  EXPECT_THROW(s.clone(), InvariantError);
}

}  // namespace
}  // namespace tarvex::storage
