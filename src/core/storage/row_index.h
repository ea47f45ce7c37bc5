#pragma once
/// Map from a term's key hash to its row, for the Python-facing term sums and term maps.
/// Slots hold only (hash, row); the caller confirms a candidate row against its own key store,
/// so the map holds no second copy of any key.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/runtime/cancel.h"

namespace tarvex::storage {

class RowIndex {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  std::size_t size() const noexcept { return size_; }

  /// Room for n entries without rehashing.
  void reserve(std::size_t n) {
    const std::size_t want = slots_for(n);
    if (want > slots_.size()) rehash(want);
  }

  /// The row whose key equals the query (is_row(row) confirms a hash match), or kNone.
  template <class IsRow>
  std::uint64_t find(std::uint64_t hash, IsRow&& is_row) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(hash); ; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.row == kNone) return kNone;
      if (s.hash == hash && is_row(s.row)) return s.row;
    }
  }

  /// Asks for the slot where a probe for `hash` starts.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
  }

  /// Records a row for a key the index does not hold yet.
  void insert(std::uint64_t hash, std::uint64_t row) {
    if (slots_for(size_ + 1) > slots_.size()) rehash(slots_for(size_ + 1));
    place(hash, row);
    ++size_;
  }

 private:
  /// A term's full hash and its row; kNone marks a free slot.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t row = kNone;
  };

  /// Load factor at most 3/4, power-of-two slot count.
  static std::size_t slots_for(std::size_t n) noexcept {
    if (n == 0) return 0;
    return std::bit_ceil(n + n / 3 + 1);
  }
  std::size_t home(std::uint64_t hash) const noexcept { return home(hash, shift_); }
  static std::size_t home(std::uint64_t hash, unsigned shift) noexcept {
    // Fibonacci spread: the top bits of the product pick the slot.
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - shift));
  }
  void place(std::uint64_t hash, std::uint64_t row) noexcept { place(slots_, shift_, hash, row); }
  static void place(std::vector<Slot>& slots, unsigned shift, std::uint64_t hash, std::uint64_t row) noexcept {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = home(hash, shift);
    while (slots[i].row != kNone) i = (i + 1) & mask;
    slots[i] = Slot{hash, row};
  }
  /// Fills the larger table aside and re-files the old one into it a piece at a time, with a safe
  /// point between pieces: millions of slots are hundreds of MB. A stop leaves the index as it was.
  void rehash(std::size_t n_slots) {
    constexpr std::size_t kCheckSlots = std::size_t{1} << 16;
    std::vector<Slot> fresh;
    fresh.reserve(n_slots);
    runtime::resize_in_pieces(fresh, n_slots, kCheckSlots);
    const unsigned shift = static_cast<unsigned>(std::countr_zero(n_slots));
    for (std::size_t j = 0; j < slots_.size(); ++j) {
      if (j != 0 && j % kCheckSlots == 0) runtime::checkpoint();
      const Slot& s = slots_[j];
      if (s.row != kNone) place(fresh, shift, s.hash, s.row);
    }
    slots_.swap(fresh);
    shift_ = shift;
  }

  std::vector<Slot> slots_;
  /// log2 of the slot count: home() keeps this many top bits of the spread hash.
  unsigned shift_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarvex::storage
