#include "core/storage/posting_blocks.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include "core/invariant.h"
#include "core/storage/kept_blocks.h"
#include "core/storage/large_block.h"

namespace tarvex::storage {

namespace {
/// Sanitizer builds take every block from malloc and give it back there at once, where the
/// sanitizer sees it (large_block.h).
constexpr bool kCarve = detail::kKeepBlocks;
}  // namespace

PostingBlocks::PostingBlocks(PostingBlocks&& o) noexcept { *this = std::move(o); }

PostingBlocks& PostingBlocks::operator=(PostingBlocks&& o) noexcept {
  if (this == &o) return *this;
  release_all();
  chunk_ = std::exchange(o.chunk_, nullptr);
  next_ = std::exchange(o.next_, nullptr);
  end_ = std::exchange(o.end_, nullptr);
  for (std::size_t i = 0; i < kSizes; ++i) free_[i] = std::exchange(o.free_[i], nullptr);
  return *this;
}

PostingBlocks::~PostingBlocks() { release_all(); }

void PostingBlocks::release_all() noexcept {
  while (chunk_ != nullptr) {
    Chunk* c = chunk_;
    chunk_ = c->previous;
    detail::small_release(c, c->bytes);
  }
  std::fill(std::begin(free_), std::end(free_), nullptr);
  next_ = end_ = nullptr;
}

std::size_t PostingBlocks::block_bytes(std::size_t bytes) noexcept {
  return std::bit_ceil(std::max(bytes, kMinBytes));
}

std::size_t PostingBlocks::size_index(std::size_t bytes) noexcept {
  return static_cast<std::size_t>(std::countr_zero(bytes) - std::countr_zero(kMinBytes));
}

void* PostingBlocks::take(std::size_t bytes) {
  TARVEX_CHECK(bytes >= kMinBytes && bytes <= kMaxBytes && std::has_single_bit(bytes),
               "posting block size out of range");
  if (!kCarve) {
    void* p = detail::small_allocate(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const std::size_t i = size_index(bytes);
  if (void* p = free_[i]) {
    free_[i] = *static_cast<void**>(p);
    return p;
  }
  if (static_cast<std::size_t>(end_ - next_) < bytes) new_chunk();
  void* p = next_;
  next_ += bytes;
  return p;
}

void PostingBlocks::give(void* p, std::size_t bytes) noexcept {
  if (!kCarve) {
    detail::small_release(p, bytes);
    return;
  }
  const std::size_t i = size_index(bytes);
  *static_cast<void**>(p) = free_[i];
  free_[i] = p;
}

void PostingBlocks::new_chunk() {
  // Two lines more than the blocks need: the header, and room to align them to lines.
  constexpr std::size_t kExtra = 2 * kMinBytes;
  const std::size_t bytes =
      chunk_ == nullptr ? kFirstChunkBytes : std::min(2 * (chunk_->bytes - kExtra), kLastChunkBytes);
  const std::size_t total = bytes + kExtra;
  void* const raw = detail::small_allocate(total);
  if (raw == nullptr) throw std::bad_alloc();
  // The rest of the current chunk, largest blocks first: every piece is a whole block size,
  // since blocks are carved in sizes no smaller than kMinBytes from a line-aligned start.
  while (static_cast<std::size_t>(end_ - next_) >= kMinBytes) {
    const std::size_t piece = std::bit_floor(std::min(static_cast<std::size_t>(end_ - next_), kMaxBytes));
    give(next_, piece);
    next_ += piece;
  }
  Chunk* const c = static_cast<Chunk*>(raw);
  c->previous = chunk_;
  c->bytes = total;
  chunk_ = c;
  const std::uintptr_t past_header = reinterpret_cast<std::uintptr_t>(raw) + sizeof(Chunk);
  next_ = reinterpret_cast<char*>((past_header + kMinBytes - 1) & ~(kMinBytes - 1));
  end_ = next_ + bytes;
}

}  // namespace tarvex::storage
