#pragma once
/// Blocks of the engine's big arrays that the engine maps itself.
///
/// A large run first-touches gigabytes through FlatVector buffers. Left to malloc, blocks below
/// its (self-raising) mmap threshold sit in heaps where growth copies them and trimming hands
/// pages back only to fault them in again, and every page costs a 4 KiB fault. Blocks of
/// kLargeBlockBytes or more are therefore mapped on their own, 2 MiB aligned: growth remaps
/// them (mremap) without copying, release unmaps them at once, and from kHugeBlockBytes on
/// they ask for transparent huge pages, so one fault brings in 2 MiB.

#include <cstddef>
#include <cstdint>

namespace tarvex::storage::detail {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEX_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TARVEX_PLAIN_MALLOC 1
#endif
#endif

#ifdef TARVEX_PLAIN_MALLOC
/// Sanitizer builds keep every block in malloc, where the sanitizer sees it.
inline constexpr std::size_t kLargeBlockBytes = SIZE_MAX;
/// ... and frees a released one at once (kept_blocks.h).
inline constexpr bool kKeepBlocks = false;
#else
inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;
inline constexpr bool kKeepBlocks = true;
#endif
#undef TARVEX_PLAIN_MALLOC

/// Blocks from this size on are backed by huge pages and sized in whole 2 MiB pages.
inline constexpr std::size_t kHugeBlockBytes = std::size_t{4} << 20;

/// A block of at least `bytes` bytes (>= kLargeBlockBytes), aligned to 2 MiB; throws
/// std::bad_alloc when the system refuses. Huge pages from `huge_from` bytes on, which every
/// call for the same block passes alike.
void* large_allocate(std::size_t bytes, std::size_t huge_from = kHugeBlockBytes);

/// Grows or shrinks a block from large_allocate (of old_bytes bytes), keeping its first
/// min(old_bytes, new_bytes) bytes; throws std::bad_alloc, the block intact, when the system
/// refuses.
void* large_resize(void* p, std::size_t old_bytes, std::size_t new_bytes, std::size_t huge_from = kHugeBlockBytes);

/// Returns a block from large_allocate (of `bytes` bytes) to the system.
void large_release(void* p, std::size_t bytes, std::size_t huge_from = kHugeBlockBytes) noexcept;

}  // namespace tarvex::storage::detail
