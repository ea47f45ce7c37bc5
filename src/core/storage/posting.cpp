#include "core/storage/posting.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

}  // namespace tarvex::storage
