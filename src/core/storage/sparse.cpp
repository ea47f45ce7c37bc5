/*
 * Stores each row's key as ascending 32-bit set-bit positions in one shared vector, with a second
 * vector holding where each row ends. push_planes counts a row's set bits and has
 * append_blank_rows grow and zero room for them, then write_planes fills that room. push_positions
 * appends rows that are already encoded. decode_into and row_positions read a row back. Both
 * vectors grow before either changes, so a failed or stopped append leaves the earlier rows
 * readable.
 */
#include "core/storage/sparse.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "core/invariant.h"
#include "core/runtime/cancel.h"

namespace tarvex::storage {

namespace {

/// Positions append_blank_rows zeroes between two safe points (16 MiB).
constexpr std::size_t kZeroPiece = std::size_t{1} << 22;

}  // namespace

SparseRows::SparseRows(std::size_t words) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // This test comes first so that 128 * words below cannot wrap.
  if (words > kMax / 128) invariant_failed("term stride overflows a usize");
  const std::size_t positions = 128 * words;
  // The limit is inclusive: words = 2^25 gives exactly 2^32 positions, 0 through 2^32 - 1, and
  // each of them still fits a uint32.
  if (positions > kMaxPositions) {
    throw InvariantError("term width (" + std::to_string(positions) +
                         " positions) exceeds the sparse position representation");
  }
  // The lone 0 makes rows() zero and lets row r end at offsets_[r + 1]. Reserving 1 keeps the
  // reported capacity at exactly one offset.
  offsets_.reserve(1);
  offsets_.push_back(0);
  words_ = words;
  plane_bits_ = 64 * words;
}

std::size_t SparseRows::write_planes(std::span<const std::uint64_t> p0, std::span<const std::uint64_t> p1,
                                     std::size_t plane_bits, std::uint32_t* out) noexcept {
  std::size_t k = 0;
  auto append = [&](std::span<const std::uint64_t> plane, std::size_t base) {
    for (std::size_t j = 0; j < plane.size(); ++j) {
      // w &= w - 1 clears the lowest set bit, whose index countr_zero just gave, so each word
      // yields its bits from low to high. With plane_bits 64, p0 = {0b1010} and p1 = {1} give 1,
      // 3, 64.
      for (std::uint64_t w = plane[j]; w != 0; w &= w - 1)
        out[k++] = static_cast<std::uint32_t>(base + 64 * j + static_cast<std::size_t>(std::countr_zero(w)));
    }
  };
  append(p0, 0);
  append(p1, plane_bits);
  return k;
}

void SparseRows::push_planes(std::span<const std::uint64_t> p0, std::span<const std::uint64_t> p1) {
  std::uint32_t bits = 0;
  for (std::uint64_t w : p0) bits += static_cast<std::uint32_t>(std::popcount(w));
  for (std::uint64_t w : p1) bits += static_cast<std::uint32_t>(std::popcount(w));
  // The one-row span lets append_blank_rows do all the growth. If it throws, nothing is written
  // and no row is added.
  write_planes(p0, p1, plane_bits_, append_blank_rows({&bits, 1}).data());
}

std::span<std::uint32_t> SparseRows::append_blank_rows(std::span<const std::uint32_t> counts) {
  std::size_t bits = 0;
  for (const std::uint32_t c : counts) bits += c;
  // Both vectors are grown before either changes, so a failed allocation leaves the rows intact.
  grow_stepwise(offsets_, counts.size());
  grow_stepwise(positions_, bits);
  // This is read after the growth, which moves elements but keeps the size.
  const std::size_t at = positions_.size();
  // Zeroed a piece at a time: millions of rows are hundreds of MB. A stop takes the positions
  // back off, so the rows stay as they were.
  try {
    runtime::resize_in_pieces(positions_, at + bits, kZeroPiece);
  } catch (...) {
    // Drops any positions zeroed before the stop. The offsets were only reserved, so none need
    // undoing.
    positions_.resize(at);
    throw;
  }
  // These push_backs fit the reserved room and cannot reallocate. With at = 10 and counts {2, 0,
  // 3}, the new offsets are 12, 12, 15.
  std::size_t end = at;
  for (const std::uint32_t c : counts) {
    end += c;
    offsets_.push_back(end);
  }
  return {positions_.data() + at, bits};
}

void SparseRows::push_positions(std::span<const std::uint32_t> positions) {
  grow_stepwise(offsets_, 1);
  const std::size_t needed = positions_.size() + positions.size();
  // Capacity jumps to the largest of the need, double the old capacity, and 4. For example,
  // capacity 4, size 3 and ten new positions give 13.
  if (needed > positions_.capacity())
    positions_.reserve(std::max({needed, 2 * positions_.capacity(), std::size_t{4}}));
  positions_.insert(positions_.end(), positions.begin(), positions.end());
  offsets_.push_back(positions_.size());
}

std::span<const std::uint32_t> SparseRows::row_positions(std::size_t r) const {
  // Same as r < rows(), since offsets_ holds rows() + 1 entries.
  TARVEX_CHECK(r + 1 < offsets_.size(), "sparse row out of range");
  const std::size_t a = offsets_[r], b = offsets_[r + 1];
  TARVEX_CHECK(a <= b && b <= positions_.size(), "sparse row range outside the position store");
  return {positions_.data() + a, b - a};
}

void SparseRows::decode_into(std::size_t r, std::span<std::uint64_t> p0, std::span<std::uint64_t> p1) const {
  const std::span<const std::uint32_t> row = row_positions(r);
  std::fill(p0.begin(), p0.end(), 0);
  std::fill(p1.begin(), p1.end(), 0);
  for (std::uint32_t e : row) {
    std::span<std::uint64_t> plane = p0;
    std::size_t bit = e;
    // Positions at or past plane_bits_ belong to the second plane and are shifted back to start at
    // bit 0.
    if (bit >= plane_bits_) {
      plane = p1;
      bit -= plane_bits_;
    }
    // Keeps planes shorter than the row's highest bit needs from being written past their end.
    TARVEX_CHECK(bit / 64 < plane.size(), "decoded position outside its plane");
    plane[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

SparseRows SparseRows::clone() const {
  SparseRows c;
  // reserve then assign asks for a capacity equal to the length, so the copy's resident_bytes
  // counts only stored entries.
  c.offsets_.reserve(offsets_.size());
  c.offsets_.assign(offsets_.begin(), offsets_.end());
  c.positions_.reserve(positions_.size());
  c.positions_.assign(positions_.begin(), positions_.end());
  c.words_ = words_;
  c.plane_bits_ = plane_bits_;
  return c;
}

}  // namespace tarvex::storage
