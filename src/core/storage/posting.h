#pragma once
/// One position's rows in the inverted index: an ascending id list while few rows hold the
/// position, a bit set over row ids once many do. The inverted index decides when the form
/// changes (inverted_index.h); the posting only holds it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/storage/flat_vector.h"

namespace tarvex::storage {

template <std::size_t W>
class InvertedIndex;

/// The rows holding one position: an ascending id list until the rows make up 1/64 of all
/// rows, then a bit set over row ids. A posting turns dense only; the index's `reset` makes it
/// sparse again.
/// Either form lives in the posting itself while it fits kLocalBytes (10 ids, or 320 rows
/// dense), so a small partition's postings never allocate; larger ones are blocks of their own.
class alignas(64) Posting {
 public:
  Posting() noexcept = default;
  Posting(const Posting& o);
  Posting(Posting&& o) noexcept { take(o); }
  Posting& operator=(Posting o) noexcept {
    swap(o);
    return *this;
  }
  ~Posting() { release(); }

  /// Which of the two forms holds the rows; the other is empty.
  bool dense() const noexcept { return dense_; }
  /// Sparse form: the row ids, ascending.
  std::span<const std::uint32_t> rows() const noexcept {
    return dense_ ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(ids(), size_);
  }
  /// Dense form: bit r of word r/64 set when row r holds the position.
  std::span<const std::uint64_t> bits() const noexcept {
    return dense_ ? std::span<const std::uint64_t>(words(), size_) : std::span<const std::uint64_t>();
  }
  /// Bytes reserved outside the posting itself.
  std::size_t heap_bytes() const noexcept { return heap_ ? cap_bytes_ : 0; }

 private:
  template <std::size_t>
  friend class InvertedIndex;
  /// What the posting holds itself: the rest of one cache line.
  static constexpr std::size_t kLocalBytes = 40;
  /// The least block a posting takes when its form outgrows kLocalBytes.
  static constexpr std::size_t kFirstBlockBytes = 64;

  void swap(Posting& o) noexcept;
  /// Moves from's form here (this one holds nothing) and leaves from empty and sparse.
  void take(Posting& from) noexcept;
  void release() noexcept;
  std::size_t element_bytes() const noexcept { return dense_ ? sizeof(std::uint64_t) : sizeof(std::uint32_t); }
  /// Room for at least `bytes`, keeping what the posting holds.
  void reserve_bytes(std::size_t bytes);
  std::size_t capacity_bytes() const noexcept { return heap_ ? cap_bytes_ : kLocalBytes; }
  void* buffer() noexcept { return heap_ ? heap_ : static_cast<void*>(&local_); }
  const void* buffer() const noexcept { return heap_ ? heap_ : static_cast<const void*>(&local_); }
  std::uint32_t* ids() noexcept { return heap_ ? static_cast<std::uint32_t*>(heap_) : local_.ids; }
  const std::uint32_t* ids() const noexcept { return heap_ ? static_cast<const std::uint32_t*>(heap_) : local_.ids; }
  std::uint64_t* words() noexcept { return heap_ ? static_cast<std::uint64_t*>(heap_) : local_.words; }
  const std::uint64_t* words() const noexcept {
    return heap_ ? static_cast<const std::uint64_t*>(heap_) : local_.words;
  }

  /// Appends a row id to a sparse posting.
  void push_row(std::uint32_t r) {
    // Beyond the local buffer, lists grow through power-of-two capacities as vectors do.
    if ((size_ + 1) * sizeof(std::uint32_t) > capacity_bytes()) [[unlikely]]
      reserve_bytes(std::bit_ceil(std::size_t{size_} + 1) * sizeof(std::uint32_t));
    ids()[size_++] = r;
  }
  /// Turns a sparse posting into a dense one of n_words words holding the same rows; a dense
  /// posting is left alone.
  void make_dense(std::size_t n_words);
  /// Extends a dense posting to `n` words with zeros: to max(n, 2·size) words beyond its room.
  /// Inline: a catch-up may extend many postings by a word each.
  void grow_words(std::size_t n) {
    if (n <= size_) return;
    if (n * sizeof(std::uint64_t) > capacity_bytes()) [[unlikely]]
      reserve_bytes(std::max<std::size_t>(n, 2 * std::size_t{size_}) * sizeof(std::uint64_t));
    std::uint64_t* w = words();
    for (std::size_t i = size_; i < n; ++i) w[i] = 0;
    size_ = static_cast<std::uint32_t>(n);
  }

  /// Blocks beyond the local buffer, of cap_bytes_ bytes; null while the local buffer holds
  /// the form.
  void* heap_ = nullptr;
  std::size_t cap_bytes_ = 0;
  /// Ids (sparse) or words (dense) held; row ids are 32-bit, so the count is too.
  std::uint32_t size_ = 0;
  bool dense_ = false;
  /// The form while it fits; left uninitialised, only the first size_ elements are read.
  union Local {
    std::uint32_t ids[kLocalBytes / sizeof(std::uint32_t)];
    std::uint64_t words[kLocalBytes / sizeof(std::uint64_t)];
  } local_;
};

static_assert(sizeof(Posting) == 64, "a posting is one cache line");

}  // namespace tarvex::storage
