#pragma once
/// The blocks of one inverted index's small postings.
///
/// A partition's postings leave their own cache line at 11 listed rows (or 321 rows as bits) and
/// then grow by doubling, so a store of a few thousand terms makes and frees thousands of small posting blocks
/// a call, each a trip through the thread's allocator (its thread-local lookup, the kept-blocks
/// tables). Eight partitions of the same terms make three to four times as many. The index hands
/// them out here instead: power-of-two blocks from 64 bytes to kMaxBytes, carved from chunks the
/// index holds, and taken back into a free list per size, so a posting that grows leaves its old
/// block to the next one that reaches that size. Chunks go back when the index goes.
///
/// One index belongs to one partition, which one thread works on at a time: no locks.

#include <bit>
#include <cstddef>

namespace tarvex::storage {

class PostingBlocks {
 public:
  /// The largest block handed out here; a posting that outgrows it has a block of its own. The
  /// blocks it leaves behind stay here for postings that reach their sizes later, and in a large
  /// store few do: this bounds them. Postings of small stores stay well below it. Measured peaks
  /// against malloc for every block: at 4 KiB eight partitions of 7x10^5 terms peaked 2 MiB
  /// higher; at 1 KiB a 127-qubit heavy-hex run peaked 25 MB higher (malloc, left with the
  /// larger blocks only, laid its heap out otherwise); at 2 KiB both are within 1.6 MB.
  static constexpr std::size_t kMaxBytes = 2048;
  /// The least block; every block is aligned to it (a cache line), but in sanitizer builds.
  static constexpr std::size_t kMinBytes = 64;

  PostingBlocks() noexcept = default;
  PostingBlocks(const PostingBlocks&) = delete;
  PostingBlocks& operator=(const PostingBlocks&) = delete;
  /// Moves take every block along; the moved-from pool is empty.
  PostingBlocks(PostingBlocks&& o) noexcept;
  /// Frees this pool's blocks first: none may be held any more.
  PostingBlocks& operator=(PostingBlocks&& o) noexcept;
  ~PostingBlocks();

  /// The size of the block that serves a request of `bytes` (<= kMaxBytes): a power of two.
  static std::size_t block_bytes(std::size_t bytes) noexcept;

  /// A block of `bytes` bytes, a size block_bytes gives (checked); throws std::bad_alloc when no
  /// chunk can be had. Its contents are undefined.
  void* take(std::size_t bytes);
  /// Takes back a block of `bytes` bytes from take (the size it was taken with).
  void give(void* p, std::size_t bytes) noexcept;

 private:
  static constexpr std::size_t kSizes = std::countr_zero(kMaxBytes) - std::countr_zero(kMinBytes) + 1;
  /// Chunks grow from the first to the last size, doubling, as the index needs more.
  static constexpr std::size_t kFirstChunkBytes = std::size_t{8} << 10;
  static constexpr std::size_t kLastChunkBytes = std::size_t{64} << 10;
  /// A chunk's first line: the chunk before it and its own size.
  struct Chunk {
    Chunk* previous;
    std::size_t bytes;
  };

  static std::size_t size_index(std::size_t bytes) noexcept;
  /// Starts a new chunk, the rest of the current one split into free blocks.
  void new_chunk();
  void release_all() noexcept;

  /// Free blocks of each size, linked through their first bytes.
  void* free_[kSizes] = {};
  /// The newest chunk, and its part not handed out yet.
  Chunk* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace tarvex::storage
