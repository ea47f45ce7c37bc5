/*
 * Tests the sparse key storage. SparseRows keeps each row as the sorted positions of its set bits,
 * first-plane bits as they are and second-plane bits shifted up by plane_bits, with an offsets
 * array whose entries r and r+1 bound row r. TermStore pairs those rows with a coefficient vector
 * of one entry per row. The tests check the layout and reserved-byte count, the capacity growth
 * rule, that bulk blank rows filled in place match rows pushed one by one, the width limits, and
 * decoding, cloning and widening a TermStore.
 */
#include "core/storage/sparse.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <span>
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
  // Bits 0 and 2 of the first plane give positions 0 and 2, and bit 1 of the second plane gives 64
  // + 1 = 65.
  rows.push_planes(U64{0b101}, U64{0b10});
  EXPECT_EQ(rows.positions(), (std::vector<std::uint32_t>{0, 2, 65}));
  EXPECT_EQ(rows.offsets(), (std::vector<std::size_t>{0, 3}));
  // The count is of reserved capacity rather than size: offsets and positions each grew to the
  // minimum capacity 4, so 4 × 8 bytes + 4 × 4 bytes = 48.
  EXPECT_EQ(rows.resident_bytes(), 8u * 4 + 4u * 4);
  // An empty row repeats the last offset.
  rows.push_planes(U64{0}, U64{0});
  EXPECT_EQ(rows.offsets(), (std::vector<std::size_t>{0, 3, 3}));

  // Both buffers start with every bit set, so the checks below show that decode_into clears the
  // words before setting a row's bits.
  U64 p0 = {~0ull}, p1 = {~0ull};  // earlier data is cleared
  rows.decode_into(0, p0, p1);
  EXPECT_EQ(p0, U64{0b101});
  EXPECT_EQ(p1, U64{0b10});
  rows.decode_into(1, p0, p1);
  EXPECT_EQ(p0, U64{0});
  EXPECT_EQ(p1, U64{0});
  // Only rows 0 and 1 exist, so row 2 is out of range; an empty buffer cannot hold one plane word.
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
      // The bit counter carries over between steps, so every appended position is new and
      // ascending; bit % 256 / 64 picks the word.
      for (std::size_t i = 0; i < s.n; ++i, ++bit) p0[bit % 256 / 64] |= std::uint64_t{1} << (bit % 64);
      rows.push_planes(p0, p1);
    }
    EXPECT_EQ(rows.positions().capacity(), s.positions_cap);
    EXPECT_EQ(rows.offsets().capacity(), s.offsets_cap);
  }
  // A clone keeps no spare capacity, so its byte count is exactly one size_t per offset entry
  // (rows + 1) plus 4 bytes per position.
  const SparseRows copy = rows.clone();
  EXPECT_EQ(copy.positions().capacity(), copy.positions().size());
  EXPECT_EQ(copy.offsets().capacity(), copy.offsets().size());
  EXPECT_EQ(copy.resident_bytes(), 8 * (rows.rows() + 1) + 4 * rows.positions().size());
  // A push to the original leaves the clone's row count as it was, so the two share no storage.
  rows.push_positions(std::vector<std::uint32_t>{7});
  EXPECT_EQ(copy.rows(), rows.rows() - 1);
}

// Rows appended blank in bulk and written in place end byte for byte, capacities included, as
// the same rows pushed one by one.
TEST(SparseRows, BulkRowsMatchRowByRow) {
  std::mt19937_64 rng(9);
  for (const std::size_t words : {1u, 3u}) {
    // Counts from 0 to 300 rows run the stores through several capacity doublings.
    for (const std::size_t n_rows : {0u, 1u, 3u, 5u, 17u, 300u}) {
      std::vector<std::vector<std::uint64_t>> planes;
      for (std::size_t r = 0; r < n_rows; ++r) {
        std::vector<std::uint64_t> p(2 * words);
        // Empty, sparse and dense rows.
        for (std::uint64_t& w : p) w = r % 5 == 0 ? 0 : (r % 2 ? rng() & rng() & rng() : rng());
        planes.push_back(std::move(p));
      }
      TermStore<double> one(words, 64 * words), bulk(words, 64 * words);
      // Both start from a few rows of their own, as a store that already holds some would.
      for (TermStore<double>* s : {&one, &bulk}) s->append_planes(std::vector<std::uint64_t>{5}, {}, 1.0);
      // Each row takes one position per set bit across both planes, so its popcount is the space
      // the bulk path must reserve.
      std::vector<std::uint32_t> counts;
      for (std::size_t r = 0; r < n_rows; ++r) {
        const std::span<const std::uint64_t> p0(planes[r].data(), words), p1(planes[r].data() + words, words);
        one.append_planes(p0, p1, 0.5 * static_cast<double>(r));
        std::size_t bits = 0;
        for (const std::uint64_t w : planes[r]) bits += static_cast<std::size_t>(std::popcount(w));
        counts.push_back(static_cast<std::uint32_t>(bits));
      }
      // All rows' positions are reserved at once; the returned span is filled below with no
      // further growth.
      const std::span<std::uint32_t> positions = bulk.append_blank_rows(counts);
      std::size_t at = 0;
      for (std::size_t r = 0; r < n_rows; ++r) {
        const std::span<const std::uint64_t> p0(planes[r].data(), words), p1(planes[r].data() + words, words);
        // write_planes returns how many positions it wrote, so at advances to the start of the
        // next row.
        at += SparseRows::write_planes(p0, p1, bulk.keys.plane_bits(), positions.data() + at);
        // Index 1 + r skips the row each store held before the bulk append.
        bulk.coeffs[1 + r] = 0.5 * static_cast<double>(r);
      }
      EXPECT_EQ(at, positions.size());
      EXPECT_EQ(bulk.keys.offsets(), one.keys.offsets());
      EXPECT_EQ(bulk.keys.positions(), one.keys.positions());
      EXPECT_EQ(bulk.coeffs, one.coeffs);
      // Capacities must match too, so a bulk append grows as the same rows appended singly would.
      EXPECT_EQ(bulk.keys.offsets().capacity(), one.keys.offsets().capacity()) << words << " " << n_rows;
      EXPECT_EQ(bulk.keys.positions().capacity(), one.keys.positions().capacity()) << words << " " << n_rows;
      EXPECT_EQ(bulk.coeffs.capacity(), one.coeffs.capacity()) << words << " " << n_rows;
      EXPECT_EQ(bulk.keys.resident_bytes(), one.keys.resident_bytes());
    }
  }
}

TEST(SparseRows, WidthLimits) {
  // 33554432 words give 2 × 64 × 33554432 = 4294967296 positions, the largest width accepted; one
  // more word gives 4294967424.
  EXPECT_NO_THROW(SparseRows(33554432));
  try {
    SparseRows r(33554433);
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "term width (4294967424 positions) exceeds the sparse position representation");
  }
  try {
    // 2^57 words × 2 planes × 64 bits is 2^64, and the stride message comes first, so that check
    // runs before the position-count check.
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

  // Two planes of 2 words each need 4 words; 3 are too few and 5 leave the last word untouched.
  U64 buf(4, 0);
  const pauli::PauliString t = s.decode_term<pauli::PauliBasis>(0, buf);
  EXPECT_EQ(t.x.word(1), 1u);
  EXPECT_EQ(t.z.word(0), 2u);
  EXPECT_EQ(t.n_qubits, 100u);
  // Bit 64 of x (qubit 64) and bit 1 of z (qubit 1) fall on different qubits, hence weight 2.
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

  // widen converts each float coefficient to double and gives the keys storage of their own.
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
  // Three rows now share two coefficients, so clone throws InvariantError.
  EXPECT_THROW(s.clone(), InvariantError);
}

}  // namespace
}  // namespace tarvex::storage
