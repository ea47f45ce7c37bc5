#pragma once
/// Small blocks a thread keeps for its next requests of the same sizes.
///
/// A run makes and frees the same small blocks (postings, the partitions' short arrays) call
/// after call. Handed back to malloc as the store grows and when it goes, they let it trim the
/// thread's heap, and the next call faults the same pages in again and grows every array anew: a
/// store of 10^3 terms spent a sixth of a one-thread call that way, one of 10^4 a fifth. A thread
/// keeps the small blocks it releases inside a KeepBlocks scope, up to kKeptBytes, and its later
/// requests of the same sizes take them up (exact sizes: what a run asks for repeats exactly).
///
/// Where several workers share a run, one thread frees what the others made; keeping those would
/// hold the other threads' heaps up and make them grow anew. A run's thread then keeps only the
/// blocks it made itself inside the scope (Keep::own), and hands the rest back to malloc.

#include <cstddef>

namespace tarvex::storage::detail {

/// What a thread keeps at most; the rest goes back to malloc. Blocks kept while a run grows count
/// in its peak: this bounds what they add (a 10^4-term store needs about this much to free
/// nothing to malloc; half of it brings the trims back).
inline constexpr std::size_t kKeptBytes = std::size_t{2} << 20;

/// Which released blocks a KeepBlocks scope keeps.
enum class Keep {
  nothing,
  /// Every block: the run makes and frees all of them on this thread.
  all,
  /// The blocks this thread took from small_allocate inside the scope; others are freed.
  own,
};

/// Keeps this thread's released small blocks while it lives, as `what` says (nested scopes add
/// nothing). Kept blocks stay with the thread until taken or until it ends.
class KeepBlocks {
 public:
  explicit KeepBlocks(Keep what) noexcept;
  KeepBlocks(const KeepBlocks&) = delete;
  KeepBlocks& operator=(const KeepBlocks&) = delete;
  ~KeepBlocks();

 private:
  bool opened_;
};

/// A block of `bytes` bytes for resize_block's small blocks: one this thread kept of that size,
/// else one from malloc; null when malloc refuses. Its contents are undefined.
void* small_allocate(std::size_t bytes) noexcept;

/// small_allocate's block with every byte zero: a kept one cleared, else one from calloc (which
/// need not clear pages fresh from the system).
void* small_allocate_zeroed(std::size_t bytes) noexcept;

/// Takes back a block of `bytes` bytes from small_allocate, small_allocate_zeroed or malloc: kept
/// inside a KeepBlocks scope while there is room, else freed. Null is ignored.
void small_release(void* p, std::size_t bytes) noexcept;

/// The bytes this thread keeps now.
std::size_t kept_bytes() noexcept;

}  // namespace tarvex::storage::detail
