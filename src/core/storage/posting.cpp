#include "core/storage/posting.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/invariant.h"

namespace tarvex::storage {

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
  if (!heap_ && size_ != 0) std::memcpy(&local_, &from.local_, size_ * element_bytes());
}

void Posting::swap(Posting& o) noexcept {
  Posting t(std::move(o));
  o.take(*this);
  take(t);
}

void Posting::release() noexcept {
  if (heap_) detail::release_block(heap_, cap_bytes_);
  heap_ = nullptr;
  cap_bytes_ = 0;
  size_ = 0;
  dense_ = false;
}

void Posting::reserve_bytes(std::size_t bytes) {
  if (bytes <= capacity_bytes()) return;
  const std::size_t used = size_ * element_bytes();
  if (heap_) {
    heap_ = detail::resize_block(heap_, cap_bytes_, bytes, used);
  } else {
    void* const block = detail::resize_block(nullptr, 0, bytes, 0);
    std::memcpy(block, &local_, used);
    heap_ = block;
  }
  cap_bytes_ = bytes;
}

void Posting::make_dense(std::size_t n_words) {
  if (dense_) return;
  const std::size_t n = size_;
  // Ids are ascending: checking the last bounds them all, before anything changes.
  TARVEX_CHECK(n == 0 || ids()[n - 1] < 64 * n_words, "inverted index row out of range");
  const std::size_t bytes = n_words * sizeof(std::uint64_t);
  // A posting that leaves its own buffer gets room for a few more words at once.
  const std::size_t room = std::max(bytes, kFirstBlockBytes);
  void* const block = bytes > kLocalBytes ? detail::resize_block(nullptr, 0, room, 0) : nullptr;
  // The ids may share the local buffer with the bits about to be written there.
  std::uint32_t held[kLocalBytes / sizeof(std::uint32_t)];
  const std::uint32_t* listed = ids();
  if (!heap_) {
    std::memcpy(held, listed, n * sizeof(std::uint32_t));
    listed = held;
  }
  void* const old = heap_;
  const std::size_t old_bytes = cap_bytes_;
  heap_ = block;
  cap_bytes_ = block ? room : 0;
  size_ = static_cast<std::uint32_t>(n_words);
  dense_ = true;
  std::uint64_t* bits = words();
  std::memset(bits, 0, bytes);
  for (std::size_t i = 0; i < n; ++i) bits[listed[i] >> 6] |= std::uint64_t{1} << (listed[i] & 63);
  if (old) detail::release_block(old, old_bytes);
}

}  // namespace tarvex::storage
