#include "core/storage/large_block.h"

#include <sys/mman.h>

#include <new>

namespace tarvex::storage::detail {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHuge = std::size_t{2} << 20;

/// The mapping behind a block of `bytes` bytes. Huge-page blocks end on a 2 MiB boundary, so
/// the last part of the block is never left to 4 KiB pages.
constexpr std::size_t mapped_length(std::size_t bytes, std::size_t huge_from) noexcept {
  const std::size_t unit = bytes >= huge_from ? kHuge : kPage;
  return (bytes + unit - 1) & ~(unit - 1);
}

void advise(void* p, std::size_t old_len, std::size_t new_len, std::size_t huge_from) noexcept {
  // Without transparent huge pages the advice fails and the block keeps 4 KiB pages.
  if (new_len >= huge_from && old_len < huge_from) madvise(p, new_len, MADV_HUGEPAGE);
}

/// A fresh mapping of len bytes (a page multiple) starting on a 2 MiB boundary.
void* map_aligned(std::size_t len) {
  if (len > SIZE_MAX - kHuge) throw std::bad_alloc();
  const std::size_t span = len + kHuge - kPage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + kHuge - 1) & ~static_cast<std::uintptr_t>(kHuge - 1);
  if (start > base) munmap(raw, start - base);
  const std::uintptr_t end = start + len;
  if (base + span > end) munmap(reinterpret_cast<void*>(end), base + span - end);
  return reinterpret_cast<void*>(start);
}

}  // namespace

void* large_allocate(std::size_t bytes, std::size_t huge_from) {
  const std::size_t len = mapped_length(bytes, huge_from);
  void* p = map_aligned(len);
  advise(p, 0, len, huge_from);
  return p;
}

void* large_resize(void* p, std::size_t old_bytes, std::size_t new_bytes, std::size_t huge_from) {
  const std::size_t old_len = mapped_length(old_bytes, huge_from);
  const std::size_t new_len = mapped_length(new_bytes, huge_from);
  if (new_len == old_len) return p;
  // In place when the addresses after the block are free (or when shrinking).
  void* q = mremap(p, old_len, new_len, 0);
  if (q == MAP_FAILED) {
    // Elsewhere: onto a 2 MiB boundary, so that huge pages move as whole table entries.
    void* target = map_aligned(new_len);
    q = mremap(p, old_len, new_len, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (q == MAP_FAILED) {
      munmap(target, new_len);
      throw std::bad_alloc();
    }
  }
  advise(q, old_len, new_len, huge_from);
  return q;
}

void large_release(void* p, std::size_t bytes, std::size_t huge_from) noexcept {
  if (p != nullptr) munmap(p, mapped_length(bytes, huge_from));
}

}  // namespace tarvex::storage::detail
