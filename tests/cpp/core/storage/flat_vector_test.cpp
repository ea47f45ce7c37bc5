#include "core/storage/flat_vector.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

namespace tarvex::storage {
namespace {

/// Capacities are read by callers (the key-storage figure of a store): every operation must
/// leave the same size, capacity and elements as std::vector does.
TEST(FlatVector, FollowsStdVectorThroughRandomOperations) {
  std::mt19937_64 rng(7);
  FlatVector<std::uint32_t> flat;
  std::vector<std::uint32_t> ref;
  for (int step = 0; step < 20000; ++step) {
    const auto v = static_cast<std::uint32_t>(rng());
    switch (rng() % 9) {
      case 0: case 1: case 2: case 3:
        flat.push_back(v);
        ref.push_back(v);
        break;
      case 4: {
        const std::size_t n = rng() % (2 * ref.size() + 8);
        flat.resize(n);
        ref.resize(n);
        break;
      }
      case 5: {
        const std::size_t n = rng() % (2 * ref.size() + 8);
        flat.resize(n, v);
        ref.resize(n, v);
        break;
      }
      case 6: {
        const std::size_t n = rng() % (2 * ref.size() + 64);
        flat.reserve(n);
        ref.reserve(n);
        break;
      }
      case 7: {
        const std::size_t n = rng() % (2 * ref.size() + 8);
        flat.assign(n, v);
        ref.assign(n, v);
        break;
      }
      default:
        if (rng() % 16 == 0) {
          flat.clear();
          ref.clear();
        }
    }
    ASSERT_EQ(flat.size(), ref.size());
    ASSERT_EQ(flat.capacity(), ref.capacity());
  }
  EXPECT_TRUE(std::equal(flat.begin(), flat.end(), ref.begin(), ref.end()));

  const FlatVector<std::uint32_t> copy(flat);
  const std::vector<std::uint32_t> ref_copy(ref);
  EXPECT_EQ(copy.capacity(), ref_copy.capacity());
  EXPECT_EQ(copy, flat);
}

TEST(FlatVector, PushBackOfOwnElementSurvivesGrowthAndLargeBlocksKeepTheirContents) {
  FlatVector<std::uint64_t> v;
  v.push_back(41);
  for (int i = 0; i < 24; ++i) v.push_back(v.front());  // grows while reading its own buffer
  EXPECT_EQ(v.size(), 25u);
  for (const std::uint64_t x : v) EXPECT_EQ(x, 41u);

  // Past the size where the allocator maps blocks of their own, growth moves pages.
  FlatVector<std::uint64_t> big;
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << 23); ++i) big.push_back(i * 0x9E3779B97F4A7C15ull);
  bool same = true;
  for (std::uint64_t i = 0; i < big.size(); ++i) same &= big[i] == i * 0x9E3779B97F4A7C15ull;
  EXPECT_TRUE(same);
  FlatVector<std::uint64_t> moved(std::move(big));
  EXPECT_TRUE(big.empty());
  EXPECT_EQ(moved.size(), std::size_t{1} << 23);
}

/// Blocks on both sides of the size where buffers become mappings of their own: two vectors
/// growing in turn keep blocking each other's in-place growth, so blocks also move; every
/// element must survive, and a mapped block reused after clear() must still read as zeros.
TEST(FlatVector, LargeBlocksKeepContentsThroughGrowthCopiesAndReuse) {
  constexpr std::size_t kLarge = detail::kLargeBlockBytes < (std::size_t{64} << 20) ? detail::kLargeBlockBytes : 0;
  const auto value = [](std::size_t i, std::uint64_t salt) { return (i + salt) * 0x9E3779B97F4A7C15ull; };
  FlatVector<std::uint64_t> a, b;
  const std::size_t n = (std::size_t{12} << 20) / sizeof(std::uint64_t);
  for (std::size_t i = 0; i < n; ++i) {
    a.push_back(value(i, 1));
    b.push_back(value(i, 2));
  }
  bool same = true;
  for (std::size_t i = 0; i < n; ++i) same &= a[i] == value(i, 1) && b[i] == value(i, 2);
  EXPECT_TRUE(same);

  FlatVector<std::uint64_t> copy(a);
  EXPECT_EQ(copy, a);
  copy = b;  // fits: copied into the same block
  EXPECT_EQ(copy, b);

  a.clear();
  a.resize(n);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint64_t x) { return x == 0; }));
  a.assign(3 * n, 7);  // a larger block of exactly 3n
  EXPECT_EQ(a.capacity(), 3 * n);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint64_t x) { return x == 7; }));

  // Growth from a small block into a mapped one and on, with capacities as std::vector's.
  if (kLarge != 0) {
    FlatVector<std::uint8_t> c;
    std::vector<std::uint8_t> ref;
    for (std::size_t size : {kLarge - 1, kLarge, kLarge + 1, 5 * kLarge}) {
      c.resize(size, static_cast<std::uint8_t>(size));
      ref.resize(size, static_cast<std::uint8_t>(size));
      ASSERT_EQ(c.capacity(), ref.capacity());
    }
    EXPECT_TRUE(std::equal(c.begin(), c.end(), ref.begin(), ref.end()));
  }
}

/// A zeroed vector (small, large, or empty) holds exactly n zero elements and grows on like any
/// other: a fresh mapping's pages read as zero before anything writes them.
TEST(FlatVector, ZeroedHoldsExactlyNZerosAndGrowsOn) {
  struct Pair {
    std::uint32_t a, b;
  };
  for (const std::size_t n : {std::size_t{0}, std::size_t{16}, (std::size_t{6} << 20) / sizeof(Pair)}) {
    FlatVector<Pair> v = FlatVector<Pair>::zeroed(n);
    ASSERT_EQ(v.size(), n);
    ASSERT_EQ(v.capacity(), n);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](const Pair& p) { return p.a == 0 && p.b == 0; }));
    v.push_back(Pair{1, 2});
    EXPECT_EQ(v.size(), n + 1);
    EXPECT_EQ(v[n].b, 2u);
    if (n != 0) {
      EXPECT_EQ(v[n - 1].a, 0u);
    }
  }
}

/// A buffer with huge pages from its first mapped block keeps its elements through growth, and
/// frees exactly the mapping it was given: whole 2 MiB pages, also for a block of 1.5 MiB.
TEST(FlatVector, EarlyHugeBuffersKeepContentsAndUnmapWhole) {
  if (detail::kLargeBlockBytes >= (std::size_t{64} << 20)) GTEST_SKIP() << "blocks stay in malloc in this build";
  using Early = FlatVector<std::uint64_t, detail::kLargeBlockBytes>;
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // Whether the page at p is mapped (msync fails with ENOMEM on an unmapped range).
  const auto mapped = [](const void* p) {
    return msync(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095}), 4096,
                 MS_ASYNC) == 0 || errno != ENOMEM;
  };
  const auto value = [](std::size_t i) { return i * 0x9E3779B97F4A7C15ull; };
  Early grown;
  for (std::size_t i = 0; i < (std::size_t{12} << 20) / sizeof(std::uint64_t); ++i) grown.push_back(value(i));
  bool same = true;
  for (std::size_t i = 0; i < grown.size(); ++i) same &= grown[i] == value(i);
  EXPECT_TRUE(same);

  for (const std::size_t bytes : {std::size_t{3} << 19, std::size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    const char* first = nullptr;
    const char* last = nullptr;
    {
      Early v;
      v.reserve(bytes / sizeof(std::uint64_t));
      v.resize(bytes / sizeof(std::uint64_t), 3);
      first = reinterpret_cast<const char*>(v.data());
      last = first + ((bytes + kHuge - 1) & ~(kHuge - 1)) - 1;
      ASSERT_TRUE(mapped(first));
      ASSERT_TRUE(mapped(last));
    }
    EXPECT_FALSE(mapped(first));
    EXPECT_FALSE(mapped(last));
  }
}

}  // namespace
}  // namespace tarvex::storage
