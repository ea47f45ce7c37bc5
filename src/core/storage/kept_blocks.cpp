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

  std::size_t held() const noexcept { return held_; }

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

/// The blocks this thread made inside a Keep::own scope and still holds: an open-addressed set of
/// addresses, emptied when the scope ends. A full set records no more: those blocks are freed.
class MadeHere {
 public:
  void add(const void* p) noexcept {
    if (count_ >= kSlots / 4 * 3) return;
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    std::size_t i = home(a);
    while (slots_[i] != 0) i = next(i);
    slots_[i] = a;
    ++count_;
  }

  /// Whether p was recorded; it is no longer.
  bool remove(const void* p) noexcept {
    if (count_ == 0) return false;
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    std::size_t i = home(a);
    while (slots_[i] != a) {
      if (slots_[i] == 0) return false;
      i = next(i);
    }
    // Backward shift: later entries of the run move up, so no search stops short of them.
    for (std::size_t j = next(i);; j = next(j)) {
      const std::uintptr_t e = slots_[j];
      if (e == 0) break;
      const std::size_t h = home(e);
      if (((j - h) & (kSlots - 1)) >= ((j - i) & (kSlots - 1))) {
        slots_[i] = e;
        i = j;
      }
    }
    slots_[i] = 0;
    --count_;
    return true;
  }

  void clear() noexcept {
    if (count_ != 0) std::fill(std::begin(slots_), std::end(slots_), std::uintptr_t{0});
    count_ = 0;
  }

 private:
  static constexpr std::size_t kSlots = 4096;  // a power of two
  static std::size_t home(std::uintptr_t a) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(a >> 4) * 0x9E3779B97F4A7C15ull) >> 52);
  }
  static std::size_t next(std::size_t i) noexcept { return (i + 1) & (kSlots - 1); }

  std::uintptr_t slots_[kSlots] = {};
  std::size_t count_ = 0;
};

/// What a thread keeps, and which of its blocks it made under Keep::own.
struct ThreadBlocks {
  SizeTable sizes;
  MadeHere made;
};

/// This thread's keeping, in one thread-local so that each call looks it up once (a module's
/// thread-locals are found through a library call). The table is reached through a plain
/// pointer, which outlives it: a block released by a destructor that runs after this thread's
/// table is gone is freed.
struct ThreadKeep {
  ThreadBlocks* table = nullptr;
  /// What the outermost KeepBlocks scope open on this thread keeps.
  Keep keep = Keep::nothing;
  bool gone = false;
};
thread_local ThreadKeep tl;

struct ThreadTableOwner {
  ~ThreadTableOwner() {
    ThreadKeep& t = tl;
    delete t.table;
    t.table = nullptr;
    t.gone = true;
  }
};
thread_local ThreadTableOwner tl_owner;

ThreadBlocks* thread_table(ThreadKeep& t) noexcept {
  if (t.table == nullptr && !t.gone) {
    (void)&tl_owner;  // constructed here, so that it frees the table when the thread ends
    t.table = new (std::nothrow) ThreadBlocks;
  }
  return t.table;
}

/// Notes a block this thread hands out, when the scope keeps its own blocks only.
void* made_here(ThreadKeep& t, void* p) noexcept {
  if (p != nullptr && t.keep == Keep::own) t.table->made.add(p);
  return p;
}

}  // namespace

KeepBlocks::KeepBlocks(Keep what) noexcept : opened_(false) {
  ThreadKeep& t = tl;
  // A thread without a table keeps nothing; Keep::own records from the start, so it needs one now.
  if (kKeepBlocks && what != Keep::nothing && t.keep == Keep::nothing && thread_table(t) != nullptr) {
    t.keep = what;
    opened_ = true;
  }
}

KeepBlocks::~KeepBlocks() {
  if (!opened_) return;
  ThreadKeep& t = tl;
  // Blocks made here and still held are freed as any others once the scope is gone.
  if (t.keep == Keep::own) t.table->made.clear();
  t.keep = Keep::nothing;
}

void* small_allocate(std::size_t bytes) noexcept {
  ThreadKeep& t = tl;
  // Only a thread that opened a scope has a table.
  if (t.table != nullptr)
    if (void* p = t.table->sizes.take(bytes)) return made_here(t, p);
  return made_here(t, std::malloc(bytes));
}

void* small_allocate_zeroed(std::size_t bytes) noexcept {
  ThreadKeep& t = tl;
  if (t.table != nullptr)
    if (void* p = t.table->sizes.take(bytes)) return made_here(t, std::memset(p, 0, bytes));
  return made_here(t, std::calloc(1, bytes));
}

void small_release(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  ThreadKeep& t = tl;
  switch (t.keep) {
    case Keep::nothing:
      break;
    case Keep::all:
      if (t.table->sizes.keep(p, bytes)) return;
      break;
    case Keep::own:
      if (t.table->made.remove(p) && t.table->sizes.keep(p, bytes)) return;
      break;
  }
  std::free(p);
}

std::size_t kept_bytes() noexcept {
  const ThreadKeep& t = tl;
  return t.table != nullptr ? t.table->sizes.held() : 0;
}

}  // namespace tarvex::storage::detail
