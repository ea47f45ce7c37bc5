/*
 * Implements a posting's storage: copying, moving and freeing its buffer, growing it, and turning
 * an ascending id list into a bit set. Bytes stay in the local buffer while they fit, then move to
 * a block from the index's PostingBlocks or to one of the posting's own, and pooled_ records
 * which. Every path that lets go of a block routes it through drop_block or release by pooled_, so
 * it returns where it came from.
 */
#include "core/storage/posting.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/invariant.h"

namespace tarvex::storage {

// The copy never takes from a pool, so its own destructor can free its block; for example 11 ids
// are 44 bytes, above kLocalBytes, and get a 44-byte block of their own.
Posting::Posting(const Posting& o) : size_(o.size_), dense_(o.dense_) {
  const std::size_t bytes = size_ * element_bytes();
  if (bytes > kLocalBytes) {
    heap_ = detail::resize_block(nullptr, 0, bytes, 0);
    cap_bytes_ = bytes;
  }
  if (bytes != 0) std::memcpy(buffer(), o.buffer(), bytes);
}

void Posting::take(Posting& from) noexcept {
  heap_ = std::exchange(from.heap_, nullptr);
  cap_bytes_ = std::exchange(from.cap_bytes_, 0);
  size_ = std::exchange(from.size_, 0);
  dense_ = std::exchange(from.dense_, false);
  pooled_ = std::exchange(from.pooled_, false);
  // Only a local form needs copying; a block changes owner through the pointer alone.
  if (!heap_ && size_ != 0) std::memcpy(&local_, &from.local_, size_ * element_bytes());
}

void Posting::swap(Posting& o) noexcept {
  // take overwrites without freeing, so the exchange goes through t: o's form goes to t, ours to
  // o, then t's to us.
  Posting t(std::move(o));
  o.take(*this);
  take(t);
}

void Posting::release(PostingBlocks& blocks) noexcept {
  if (heap_) drop_block(blocks, heap_, cap_bytes_, pooled_);
  heap_ = nullptr;
  cap_bytes_ = 0;
  size_ = 0;
  dense_ = false;
  pooled_ = false;
}

void Posting::release() noexcept {
  // Without the pool a pooled block is only forgotten; its chunk goes back when the pool does.
  if (heap_ && !pooled_) detail::release_block(heap_, cap_bytes_);
  heap_ = nullptr;
  cap_bytes_ = 0;
  size_ = 0;
  dense_ = false;
  pooled_ = false;
}

void* Posting::new_block(PostingBlocks& blocks, std::size_t bytes, bool& pooled) {
  // For example, 100 bytes is pooled as a 128-byte block, while 4096 bytes gets a block of its
  // own.
  pooled = bytes <= PostingBlocks::kMaxBytes;
  return pooled ? blocks.take(PostingBlocks::block_bytes(bytes)) : detail::resize_block(nullptr, 0, bytes, 0);
}

void Posting::drop_block(PostingBlocks& blocks, void* p, std::size_t bytes, bool pooled) noexcept {
  if (pooled)
    blocks.give(p, PostingBlocks::block_bytes(bytes));
  else
    detail::release_block(p, bytes);
}

void Posting::reserve_bytes(PostingBlocks& blocks, std::size_t bytes) {
  if (bytes <= capacity_bytes()) return;
  const std::size_t used = size_ * element_bytes();
  // A pooled block cannot be resized in place, so it always moves to a new block.
  if (heap_ && !pooled_ && bytes > PostingBlocks::kMaxBytes) {
    // A block of its own grows where it is (a large one is remapped, not copied).
    heap_ = detail::resize_block(heap_, cap_bytes_, bytes, used);
    cap_bytes_ = bytes;
    return;
  }
  bool pooled = false;
  void* const block = new_block(blocks, bytes, pooled);
  std::memcpy(block, buffer(), used);
  if (heap_) drop_block(blocks, heap_, cap_bytes_, pooled_);
  heap_ = block;
  cap_bytes_ = bytes;
  pooled_ = pooled;
}

void Posting::make_dense(PostingBlocks& blocks, std::size_t n_words) {
  if (dense_) return;
  const std::size_t n = size_;
  // Ids are ascending: checking the last bounds them all, before anything changes.
  TARVEX_CHECK(n == 0 || ids()[n - 1] < 64 * n_words, "inverted index row out of range");
  const std::size_t bytes = n_words * sizeof(std::uint64_t);
  // A posting that leaves its own buffer gets room for a few more words at once.
  const std::size_t room = std::max(bytes, kFirstBlockBytes);
  bool pooled = false;
  // For example, 5 words (40 bytes) stay local, while 6 words (48 bytes) take a 64-byte block.
  void* const block = bytes > kLocalBytes ? new_block(blocks, room, pooled) : nullptr;
  // The ids may share the local buffer with the bits about to be written there.
  std::uint32_t held[kLocalBytes / sizeof(std::uint32_t)];
  const std::uint32_t* listed = ids();
  if (!heap_) {
    std::memcpy(held, listed, n * sizeof(std::uint32_t));
    listed = held;
  }
  // The old block is dropped only after the bits are written, because listed may still point into
  // it.
  void* const old = heap_;
  const std::size_t old_bytes = cap_bytes_;
  const bool old_pooled = pooled_;
  heap_ = block;
  cap_bytes_ = block ? room : 0;
  pooled_ = pooled;
  size_ = static_cast<std::uint32_t>(n_words);
  dense_ = true;
  std::uint64_t* bits = words();
  std::memset(bits, 0, bytes);
  // For example, id 70 sets bit 6 of word 1.
  for (std::size_t i = 0; i < n; ++i) bits[listed[i] >> 6] |= std::uint64_t{1} << (listed[i] & 63);
  if (old) drop_block(blocks, old, old_bytes, old_pooled);
}

Postings& Postings::operator=(Postings&& o) noexcept {
  if (this == &o) return *this;
  // Ours first, while the blocks they came from are still here.
  clear();
  blocks_ = std::move(o.blocks_);
  list_ = std::move(o.list_);
  return *this;
}

void Postings::clear() noexcept {
  // Each pooled block returns to blocks_ here, before blocks_ is moved or destroyed.
  for (Posting& p : list_) p.release(blocks_);
}

}  // namespace tarvex::storage
