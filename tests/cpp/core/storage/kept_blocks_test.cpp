#include "core/storage/kept_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/storage/flat_vector.h"
#include "core/storage/large_block.h"

namespace tarvex::storage {
namespace {

/// A block released in a scope comes back for the same size only; one released outside goes
/// back to malloc, and what a thread may keep is bounded.
TEST(KeptBlocks, ReleasedBlocksComeBackForTheirOwnSizeAndWithinTheBound) {
  if (!detail::kKeepBlocks) GTEST_SKIP() << "blocks stay in malloc in this build";
  std::thread([] {
    void* a = detail::small_allocate(4096);
    void* b = detail::small_allocate(4096);
    {
      const detail::KeepBlocks keep(detail::Keep::all);
      detail::small_release(a, 4096);
      detail::small_release(b, 4096);
    }
    void* c = detail::small_allocate(8192);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    // Last kept, first taken; both, then malloc again.
    EXPECT_EQ(detail::small_allocate(4096), b);
    EXPECT_EQ(detail::small_allocate(4096), a);
    void* d = detail::small_allocate(4096);
    EXPECT_NE(d, a);
    EXPECT_NE(d, b);
    for (void* p : {a, b, c, d}) detail::small_release(p, p == c ? 8192 : 4096);

    // Within the bound: kKeptBytes / 64 KiB blocks are kept, the next one is not.
    constexpr std::size_t kBlock = std::size_t{64} << 10;
    std::vector<void*> blocks(detail::kKeptBytes / kBlock + 1);
    for (void*& p : blocks) p = detail::small_allocate(kBlock);
    {
      const detail::KeepBlocks keep(detail::Keep::all);
      for (void* p : blocks) detail::small_release(p, kBlock);
    }
    std::vector<void*> again(blocks.size() - 1);
    for (void*& p : again) p = detail::small_allocate(kBlock);
    for (const void* p : again) EXPECT_NE(std::find(blocks.begin(), blocks.end() - 1, p), blocks.end() - 1);
    for (void* p : again) detail::small_release(p, kBlock);
  }).join();
}

/// A zeroed vector is all zeros also when it takes up a kept block full of other values.
TEST(KeptBlocks, ZeroedVectorsOverKeptBlocksAreZero) {
  std::thread([] {
    for (const std::size_t n : {std::size_t{3}, std::size_t{1000}, std::size_t{60000}}) {
      {
        const detail::KeepBlocks keep(detail::Keep::all);
        FlatVector<std::uint64_t> dirty(n, ~std::uint64_t{0});
      }
      const FlatVector<std::uint64_t> z = FlatVector<std::uint64_t>::zeroed(n);
      ASSERT_EQ(z.size(), n);
      for (const std::uint64_t w : z) ASSERT_EQ(w, 0u);
    }
  }).join();
}

/// Under Keep::own a thread keeps the blocks it made inside the scope, however they are released
/// in between, and frees those another thread made or it made before the scope.
TEST(KeptBlocks, KeepingOwnBlocksKeepsOnlyThoseMadeInTheScope) {
  if (!detail::kKeepBlocks) GTEST_SKIP() << "blocks stay in malloc in this build";
  void* theirs = detail::small_allocate(256);
  std::thread([theirs] {
    void* before = detail::small_allocate(256);
    {
      const detail::KeepBlocks keep(detail::Keep::own);
      detail::small_release(theirs, 256);
      detail::small_release(before, 256);
      EXPECT_EQ(detail::kept_bytes(), 0u);

      // Many blocks, released in shuffled order: each is found among the recorded ones.
      std::vector<void*> mine(3000);
      for (void*& p : mine) p = detail::small_allocate(64);
      std::shuffle(mine.begin(), mine.end(), std::mt19937(7));
      for (void* p : mine) detail::small_release(p, 64);
      EXPECT_EQ(detail::kept_bytes(), mine.size() * 64);

      // A kept block taken up again is this thread's once more.
      void* again = detail::small_allocate(64);
      EXPECT_NE(std::find(mine.begin(), mine.end(), again), mine.end());
      detail::small_release(again, 64);
      EXPECT_EQ(detail::kept_bytes(), mine.size() * 64);
    }
    // Made in the scope, released after it: freed, and what was kept stays.
    void* p = nullptr;
    {
      const detail::KeepBlocks keep(detail::Keep::own);
      p = detail::small_allocate(128);
    }
    {
      const detail::KeepBlocks keep(detail::Keep::own);
      detail::small_release(p, 128);
    }
    EXPECT_EQ(detail::kept_bytes(), 3000u * 64);
  }).join();
}

/// A thread's kept blocks go back to malloc when the thread ends.
TEST(KeptBlocks, AThreadsKeptBlocksAreFreedWhenItEnds) {
  if (!detail::kKeepBlocks) GTEST_SKIP() << "blocks stay in malloc in this build";
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  const auto in_use = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const std::size_t before = in_use();
  std::size_t while_kept = 0;
  std::thread([&] {
    const detail::KeepBlocks keep(detail::Keep::all);
    for (int i = 0; i < 4; ++i) detail::small_release(detail::small_allocate(kBlock + 64 * i), kBlock + 64 * i);
    while_kept = in_use();
  }).join();
  EXPECT_GE(while_kept, before + 4 * kBlock);
  EXPECT_LT(in_use(), before + kBlock);
}

}  // namespace
}  // namespace tarvex::storage
