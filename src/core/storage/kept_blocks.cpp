#include "core/storage/kept_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "core/storage/large_block.h"

namespace tarvex::storage::detail {
namespace {

/// Blocks by exact size, up to kKeptBytes: an open-addressed table of sizes, and for each size a
/// list threaded through the blocks' first bytes.
class SizeTable {
 public:
  SizeTable() = default;
  SizeTable(const SizeTable&) = delete;
  SizeTable& operator=(const SizeTable&) = delete;
  ~SizeTable() {
    for (Bucket& b : table_)
      while (b.head != nullptr) std::free(pop(b));
  }

  void* take(std::size_t bytes) noexcept {
    if (held_ == 0) return nullptr;
    Bucket* b = find(bytes);
    if (b == nullptr || b->head == nullptr) return nullptr;
    held_ -= bytes;
    return pop(*b);
  }

  bool keep(void* p, std::size_t bytes) noexcept {
    if (bytes < sizeof(void*) || bytes > kKeptBytes - held_) return false;
    Bucket* b = find(bytes);
    if (b == nullptr && (b = claim(bytes)) == nullptr) return false;
    *static_cast<void**>(p) = b->head;
    b->head = p;
    held_ += bytes;
    return true;
  }

 private:
  static constexpr std::size_t kSizes = 512;  // a power of two
  /// Slots looked at from a size's home; a size further away is not kept.
  static constexpr std::size_t kReach = 16;
  struct Bucket {
    std::size_t bytes = 0;  // 0: free
    void* head = nullptr;
  };

  static std::size_t home(std::size_t bytes) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(bytes) * 0x9E3779B97F4A7C15ull) >> 55);
  }
  static std::size_t next(std::size_t i) noexcept { return (i + 1) & (kSizes - 1); }
  static void* pop(Bucket& b) noexcept {
    void* p = b.head;
    b.head = *static_cast<void**>(p);
    return p;
  }

  Bucket* find(std::size_t bytes) noexcept {
    for (std::size_t k = 0, i = home(bytes); k < kReach; ++k, i = next(i)) {
      if (table_[i].bytes == bytes) return &table_[i];
      if (table_[i].bytes == 0) return nullptr;
    }
    return nullptr;
  }
  Bucket* free_slot(std::size_t bytes) noexcept {
    for (std::size_t k = 0, i = home(bytes); k < kReach; ++k, i = next(i))
      if (table_[i].bytes == 0) return &table_[i];
    return nullptr;
  }
  /// A bucket for a size not in the table. Sizes whose blocks were all taken keep their slots
  /// until a size finds no room: then the table is rebuilt without them.
  Bucket* claim(std::size_t bytes) noexcept {
    Bucket* b = free_slot(bytes);
    if (b == nullptr) {
      rebuild();
      b = free_slot(bytes);
      if (b == nullptr) return nullptr;
    }
    b->bytes = bytes;
    return b;
  }
  void rebuild() noexcept {
    Bucket old[kSizes];
    std::copy(std::begin(table_), std::end(table_), std::begin(old));
    std::fill(std::begin(table_), std::end(table_), Bucket{});
    for (Bucket& o : old) {
      if (o.head == nullptr) continue;
      if (Bucket* b = free_slot(o.bytes)) {
        *b = o;
        continue;
      }
      // Out of reach of its home in the rebuilt table: the size's blocks go back to malloc.
      while (o.head != nullptr) {
        std::free(pop(o));
        held_ -= o.bytes;
      }
    }
  }

  Bucket table_[kSizes];
  std::size_t held_ = 0;
};

/// This thread's table. Reached through a plain pointer, which outlives the table: a block
/// released by a destructor that runs after this thread's table is gone is freed.
thread_local SizeTable* tl_table = nullptr;
thread_local bool tl_gone = false;
/// KeepBlocks scopes open on this thread.
thread_local unsigned tl_keep_depth = 0;

struct ThreadTableOwner {
  ~ThreadTableOwner() {
    delete tl_table;
    tl_table = nullptr;
    tl_gone = true;
  }
};
thread_local ThreadTableOwner tl_owner;

SizeTable* thread_table() noexcept {
  if (tl_table == nullptr && !tl_gone) {
    (void)&tl_owner;  // constructed here, so that it frees the table when the thread ends
    tl_table = new (std::nothrow) SizeTable;
  }
  return tl_table;
}

bool keeping() noexcept { return tl_keep_depth != 0; }

}  // namespace

KeepBlocks::KeepBlocks(bool on) noexcept : on_(on && kKeepBlocks) {
  if (on_) ++tl_keep_depth;
}

KeepBlocks::~KeepBlocks() {
  if (on_) --tl_keep_depth;
}

void* small_allocate(std::size_t bytes) noexcept {
  // Only a thread that kept blocks has a table.
  if (tl_table != nullptr)
    if (void* p = tl_table->take(bytes)) return p;
  return std::malloc(bytes);
}

void* small_allocate_zeroed(std::size_t bytes) noexcept {
  if (tl_table != nullptr)
    if (void* p = tl_table->take(bytes)) return std::memset(p, 0, bytes);
  return std::calloc(1, bytes);
}

void small_release(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (keeping())
    if (SizeTable* t = thread_table(); t != nullptr && t->keep(p, bytes)) return;
  std::free(p);
}

}  // namespace tarvex::storage::detail
