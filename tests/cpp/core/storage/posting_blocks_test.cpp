#include "core/storage/posting_blocks.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/storage/large_block.h"

namespace tarvex::storage {
namespace {

struct Held {
  unsigned char* p;
  std::size_t bytes;
  unsigned char mark;
};

/// Every block held keeps the bytes written into it while others are taken and given back.
void expect_intact(const std::vector<Held>& held) {
  for (const Held& h : held)
    for (std::size_t i = 0; i < h.bytes; ++i)
      ASSERT_EQ(h.p[i], h.mark) << "a block of " << h.bytes << " bytes was overwritten";
}

TEST(PostingBlocks, RequestsRoundUpToPowersOfTwoFromALine) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 64},   {40, 64},     {64, 64},
                                                       {65, 128}, {1000, 1024}, {2048, 2048}};
  for (const auto& [asked, got] : cases) EXPECT_EQ(PostingBlocks::block_bytes(asked), got) << asked;
}

/// Blocks of every size, taken and given back in random order, are line-aligned, never overlap
/// a block still held, and a given-back block serves the next request of its size.
TEST(PostingBlocks, BlocksAreDisjointAlignedAndReusedBySize) {
  constexpr int kSizes = std::countr_zero(PostingBlocks::kMaxBytes) - std::countr_zero(PostingBlocks::kMinBytes) + 1;
  PostingBlocks blocks;
  std::mt19937 rng(5);
  std::vector<Held> held;
  unsigned char mark = 1;
  for (int step = 0; step < 4000; ++step) {
    if (!held.empty() && rng() % 3 == 0) {
      const std::size_t k = rng() % held.size();
      const Held h = held[k];
      held[k] = held.back();
      held.pop_back();
      blocks.give(h.p, h.bytes);
      // Last given, first taken, for its size only (sanitizer builds hand it back to malloc).
      void* again = blocks.take(h.bytes);
      if (detail::kKeepBlocks) {
        EXPECT_EQ(again, h.p);
      }
      std::memset(again, mark, h.bytes);
      held.push_back({static_cast<unsigned char*>(again), h.bytes, mark});
      mark = static_cast<unsigned char>(mark % 250 + 1);
      continue;
    }
    const std::size_t bytes = PostingBlocks::kMinBytes << (rng() % kSizes);
    auto* p = static_cast<unsigned char*>(blocks.take(bytes));
    // Carved from line-aligned chunks; sanitizer builds take each block from malloc.
    if (detail::kKeepBlocks) {
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % PostingBlocks::kMinBytes, 0u);
    }
    std::memset(p, mark, bytes);
    held.push_back({p, bytes, mark});
    mark = static_cast<unsigned char>(mark % 250 + 1);
    if (step % 500 == 0) expect_intact(held);
  }
  expect_intact(held);
  for (const Held& h : held) blocks.give(h.p, h.bytes);
}

/// A moved pool takes its blocks along.
TEST(PostingBlocks, MovesCarryTheBlocks) {
  if (!detail::kKeepBlocks) GTEST_SKIP() << "every block goes back to malloc in this build";
  PostingBlocks a;
  void* p = a.take(256);
  a.give(p, 256);
  PostingBlocks b(std::move(a));
  EXPECT_EQ(b.take(256), p);
  b.give(p, 256);
  PostingBlocks c;
  void* q = c.take(128);
  c.give(q, 128);
  c = std::move(b);
  EXPECT_EQ(c.take(256), p);
  c.give(p, 256);
}

}  // namespace
}  // namespace tarvex::storage
