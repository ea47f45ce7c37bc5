#pragma once
/// A key's set positions as bytes, one compress instruction per key word on processors that
/// have it (AVX-512 VBMI2): the operator index writes every row it appends this way, and doing
/// it bit by bit was a tenth of a large run. On the same processors it reads rows of one- and
/// two-word keys back with a vector shift per position (expand_positions).

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvex::storage {

namespace detail {
inline std::atomic<bool> bytewise_positions{false};
}  // namespace detail

/// Whether this processor compresses bytes under a mask (asked once per process), and no
/// ScopedBytewisePositions is alive.
bool compress_positions_available() noexcept;

/// Test seam: while alive, compress_positions_available() is false, so that the operator
/// indexes made meanwhile write and read positions the portable way. Not for use while a run
/// is active.
class ScopedBytewisePositions {
 public:
  ScopedBytewisePositions() noexcept : previous_(detail::bytewise_positions.exchange(true)) {}
  ~ScopedBytewisePositions() { detail::bytewise_positions.store(previous_); }
  ScopedBytewisePositions(const ScopedBytewisePositions&) = delete;
  ScopedBytewisePositions& operator=(const ScopedBytewisePositions&) = delete;

 private:
  bool previous_;
};

/// Writes the set positions of words[0 .. n_words - 1] (bit b of word j is position 64·j + b)
/// ascending, one byte each, from out on, and returns how many. Writes those bytes only. Only
/// when compress_positions_available(), and only for n_words <= 4 (positions below 256).
std::size_t compress_positions(const std::uint64_t* words, std::size_t n_words, std::uint8_t* out) noexcept;

/// The inverse for one or two words: sets in words[0 .. n_words - 1] the m positions listed at
/// positions[0 .. m - 1] (m <= 32, each below 64·n_words), without a branch on m or on the
/// word a position falls in, and reads only those m bytes. Only when
/// compress_positions_available(), and only for n_words of 1 or 2.
void expand_positions(const std::uint8_t* positions, std::size_t m, std::size_t n_words, std::uint64_t* words) noexcept;

}  // namespace tarvex::storage
