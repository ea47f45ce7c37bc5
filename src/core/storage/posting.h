#pragma once
/// One position's rows in the inverted index: an ascending id list while few rows hold the
/// position, a bit set over row ids once many do. The inverted index decides when the form
/// changes (inverted_index.h); the posting only holds it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/flat_vector.h"
#include "core/storage/posting_blocks.h"

namespace tarvex::storage {

template <std::size_t W>
class InvertedIndex;

/// The rows holding one position: an ascending id list until the rows make up 1/64 of all
/// rows, then a bit set over row ids. A posting turns dense only; the index's `reset` makes it
/// sparse again.
/// Either form lives in the posting itself while it fits kLocalBytes (10 ids, or 320 rows
/// dense), so a small partition's postings never allocate; larger ones up to
/// PostingBlocks::kMaxBytes take a block from their index's PostingBlocks, and beyond that a
/// block of their own.
class alignas(64) Posting {
 public:
  Posting() noexcept = default;
  /// A copy holds its form in a block of its own (or itself), never in the source's index's blocks.
  Posting(const Posting& o);
  Posting(Posting&& o) noexcept { take(o); }
  Posting& operator=(Posting o) noexcept {
    swap(o);
    return *this;
  }
  /// Frees a block of its own; one from PostingBlocks is its index's to take back (the index
  /// does so before its postings go).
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
  /// Bytes reserved outside the posting itself (a block from the index's PostingBlocks is a
  /// power of two at least its capacity).
  std::size_t heap_bytes() const noexcept {
    if (!heap_) return 0;
    return pooled_ ? PostingBlocks::block_bytes(cap_bytes_) : cap_bytes_;
  }

 private:
  template <std::size_t>
  friend class InvertedIndex;
  friend class Postings;
  /// What the posting holds itself: the rest of one cache line.
  static constexpr std::size_t kLocalBytes = 40;
  /// The least block a posting takes when its form outgrows kLocalBytes.
  static constexpr std::size_t kFirstBlockBytes = 64;

  void swap(Posting& o) noexcept;
  /// Moves from's form here (this one holds nothing) and leaves from empty and sparse.
  void take(Posting& from) noexcept;
  /// Empties the posting (sparse); its block goes back to `blocks` if it came from there, else
  /// to the allocator.
  void release(PostingBlocks& blocks) noexcept;
  /// release without the index's blocks: a block from there is only let go.
  void release() noexcept;
  std::size_t element_bytes() const noexcept { return dense_ ? sizeof(std::uint64_t) : sizeof(std::uint32_t); }
  /// Room for at least `bytes`, keeping what the posting holds.
  void reserve_bytes(PostingBlocks& blocks, std::size_t bytes);
  /// A block for `bytes` (more than kLocalBytes): from `blocks` up to its largest size, else of
  /// its own; sets `pooled` to where it came from. The posting's capacity is `bytes` either way
  /// (a block from `blocks` may be larger), so that it grows at the sizes it always did.
  static void* new_block(PostingBlocks& blocks, std::size_t bytes, bool& pooled);
  /// Hands back a block the posting held, of capacity `bytes`, from `blocks` when `pooled`.
  static void drop_block(PostingBlocks& blocks, void* p, std::size_t bytes, bool pooled) noexcept;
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
  void push_row(PostingBlocks& blocks, std::uint32_t r) {
    // Beyond the local buffer, lists grow through power-of-two capacities as vectors do.
    if ((size_ + 1) * sizeof(std::uint32_t) > capacity_bytes()) [[unlikely]]
      reserve_bytes(blocks, std::bit_ceil(std::size_t{size_} + 1) * sizeof(std::uint32_t));
    ids()[size_++] = r;
  }
  /// Turns a sparse posting into a dense one of n_words words holding the same rows; a dense
  /// posting is left alone.
  void make_dense(PostingBlocks& blocks, std::size_t n_words);
  /// Extends a dense posting to `n` words with zeros: to max(n, 2·size) words beyond its room.
  /// Inline: a catch-up may extend many postings by a word each.
  void grow_words(PostingBlocks& blocks, std::size_t n) {
    if (n <= size_) return;
    if (n * sizeof(std::uint64_t) > capacity_bytes()) [[unlikely]]
      reserve_bytes(blocks, std::max<std::size_t>(n, 2 * std::size_t{size_}) * sizeof(std::uint64_t));
    std::uint64_t* w = words();
    for (std::size_t i = size_; i < n; ++i) w[i] = 0;
    size_ = static_cast<std::uint32_t>(n);
  }

  /// Blocks beyond the local buffer, of cap_bytes_ bytes (one from PostingBlocks is
  /// PostingBlocks::block_bytes(cap_bytes_)); null while the local buffer holds the form.
  void* heap_ = nullptr;
  std::size_t cap_bytes_ = 0;
  /// Ids (sparse) or words (dense) held; row ids are 32-bit, so the count is too.
  std::uint32_t size_ = 0;
  bool dense_ = false;
  /// Whether heap_ came from the index's PostingBlocks.
  bool pooled_ = false;
  /// The form while it fits; left uninitialised, only the first size_ elements are read.
  union Local {
    std::uint32_t ids[kLocalBytes / sizeof(std::uint32_t)];
    std::uint64_t words[kLocalBytes / sizeof(std::uint64_t)];
  } local_;
};

static_assert(sizeof(Posting) == 64, "a posting is one cache line");

/// An index's postings with the blocks their larger forms take: every posting gives its block
/// back before the blocks go, and a copy's postings hold blocks of their own.
class Postings {
 public:
  /// n empty sparse postings.
  explicit Postings(std::size_t n) : list_(n) {}
  Postings(const Postings& o) : list_(o.list_) {}
  Postings(Postings&& o) noexcept = default;
  Postings& operator=(const Postings& o) {
    if (this != &o) *this = Postings(o);
    return *this;
  }
  Postings& operator=(Postings&& o) noexcept;
  ~Postings() { clear(); }

  Posting& operator[](std::size_t p) noexcept { return list_[p]; }
  const Posting& operator[](std::size_t p) const noexcept { return list_[p]; }
  /// What the postings' larger forms take blocks from.
  PostingBlocks& blocks() noexcept { return blocks_; }
  /// Empties every posting (sparse), its block taken back.
  void clear() noexcept;

 private:
  PostingBlocks blocks_;
  std::vector<Posting> list_;
};

}  // namespace tarvex::storage
