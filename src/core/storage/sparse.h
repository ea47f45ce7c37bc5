#pragma once
/// Compressed sparse rows of set-bit positions: the key store of the Python-facing term sums.
/// A key is two planes of `words` words; first-plane bit b is stored as b, second-plane bit b
/// as plane_bits + b, so a key costs 4 bytes per set bit whatever the register width.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/runtime/cancel.h"

namespace tarvex::storage {

/// Capacity after growing one element at a time, doubling from at least 4, to hold `needed`.
constexpr std::size_t stepwise_capacity(std::size_t cap, std::size_t needed) noexcept {
  while (cap < needed) cap = 2 * cap > 4 ? 2 * cap : 4;
  return cap;
}

/// Room for `extra` more elements, with the capacity that appending them one at a time reaches:
/// these capacities are visible, so they follow this rule, not the library's growth policy. The
/// elements move 16 MiB at a time; a stop between pieces leaves v as it was.
template <class T>
void grow_stepwise(std::vector<T>& v, std::size_t extra) {
  const std::size_t needed = v.size() + extra;
  if (needed > v.capacity())
    runtime::reserve_in_pieces(v, stepwise_capacity(v.capacity(), needed), runtime::kPieceElements<T>);
}

class SparseRows {
 public:
  /// Positions are 32-bit: both planes together span at most this many.
  static constexpr std::uint64_t kMaxPositions = std::uint64_t{1} << 32;

  /// Ends the call (broken invariant) when 128·words overflows or exceeds kMaxPositions.
  explicit SparseRows(std::size_t words);

  /// Appends one row holding the set bits of both planes.
  void push_planes(std::span<const std::uint64_t> p0, std::span<const std::uint64_t> p1);
  /// Appends rows of the given position counts, with the capacities push_planes reaches row by
  /// row, and returns their positions (row after row, all zero) for the caller to write, e.g.
  /// with write_planes. Nothing changes when an allocation fails or a cancelled call stops it.
  std::span<std::uint32_t> append_blank_rows(std::span<const std::uint32_t> counts);
  /// Writes the set bits of both planes as a row's positions (plane 1 offset by plane_bits),
  /// ascending, and returns how many; `out` holds at least that many.
  static std::size_t write_planes(std::span<const std::uint64_t> p0, std::span<const std::uint64_t> p1,
                                  std::size_t plane_bits, std::uint32_t* out) noexcept;
  /// Appends one row holding exactly these already encoded positions.
  void push_positions(std::span<const std::uint32_t> positions);

  /// Zeroes both planes, then sets the row's bits in them.
  void decode_into(std::size_t r, std::span<std::uint64_t> p0, std::span<std::uint64_t> p1) const;
  std::span<const std::uint32_t> row_positions(std::size_t r) const;

  std::size_t rows() const noexcept { return offsets_.size() - 1; }
  std::size_t words() const noexcept { return words_; }
  std::size_t plane_bits() const noexcept { return plane_bits_; }

  /// An independent copy whose vectors reserve exactly their lengths.
  SparseRows clone() const;
  SparseRows(const SparseRows&) = delete;
  SparseRows& operator=(const SparseRows&) = delete;
  SparseRows(SparseRows&&) noexcept = default;
  SparseRows& operator=(SparseRows&&) noexcept = default;

  /// Resident key bytes: 8 per reserved offset plus 4 per reserved position. Capacities
  /// follow fixed rules (not the library's growth policy) because this figure is visible.
  std::size_t resident_bytes() const noexcept { return 8 * offsets_.capacity() + 4 * positions_.capacity(); }

  const std::vector<std::size_t>& offsets() const noexcept { return offsets_; }
  const std::vector<std::uint32_t>& positions() const noexcept { return positions_; }

 private:
  SparseRows() = default;

  /// Row r owns positions_[offsets_[r] .. offsets_[r + 1]); rows() + 1 entries, the first 0.
  std::vector<std::size_t> offsets_;
  /// Every row's positions, ascending within a row: plane-0 bits, then plane_bits_ + plane-1 bits.
  std::vector<std::uint32_t> positions_;
  /// Words per plane.
  std::size_t words_ = 0;
  /// 64·words_: the offset of the second plane's positions.
  std::size_t plane_bits_ = 0;
};

}  // namespace tarvex::storage
