/*
 * Tests the BasisString key hash against pinned values per width, partition_of and PartitionMap
 * against each other, the generic word accumulator against the fixed-width hash, Positions
 * iteration, and the bit operations and width_for_units.
 */
#include "core/algebra/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "core/algebra/widths.h"

namespace tarvex::algebra {

namespace {

/// The key hash of the empty string and of the string with bit 0 set, per width.
struct HashReference {
  std::size_t width;
  std::uint64_t zero;
  std::uint64_t bit0;
};
// Pinned values: any change to the hash at a listed width fails ReferenceValues.
constexpr HashReference kHashReferences[] = {
    {1, 0xE220A8397B1DCDAFull, 0x910A2DEC89025CC1ull},  {2, 0xD2797583FF2B0CB0ull, 0x0FF53EF54FEF03ABull},
    {4, 0x68E27EB8B75F365Aull, 0x36E39BA34DE86780ull},  {8, 0x74C50EEAEB93D9A5ull, 0xED4B513D96238106ull},
    {16, 0xAE75D0C9DABE449Eull, 0x6E3DA1B8052484F5ull}, {32, 0x87980ABA9B278131ull, 0xD05ED7143362B934ull},
    {64, 0x2F1BA529A8C9CB4Dull, 0x93A5D9AE34957CFFull},
};

template <class T>
class KeyHashAtWidth : public testing::Test {};
TYPED_TEST_SUITE(KeyHashAtWidth, tarvex::test::Widths, tarvex::test::WidthNames);

TYPED_TEST(KeyHashAtWidth, ReferenceValues) {
  constexpr std::size_t W = TypeParam::value;
  const auto ref = std::find_if(std::begin(kHashReferences), std::end(kHashReferences),
                                [](const HashReference& r) { return r.width == W; });
  // ASSERT rather than EXPECT, so a width missing from the table stops the test before the lookup
  // result is dereferenced.
  ASSERT_NE(ref, std::end(kHashReferences)) << "no reference values for this width";
  BasisString<W> s;
  EXPECT_EQ(s.hash_value(), ref->zero);
  s.set(0);
  EXPECT_EQ(s.hash_value(), ref->bit0);
}

TEST(KeyHash, PartitionAndFingerprint) {
  const std::uint64_t h = BasisString<1>{}.hash_value();
  EXPECT_EQ(partition_of(h, 1), 0u);
  EXPECT_EQ(partition_of(h, 3), 0u);
  // The expected partitions are fixed for this hash; with one partition every hash must land in 0,
  // as the random loop checks.
  EXPECT_EQ(partition_of(h, 4), 1u);
  EXPECT_EQ(partition_of(h, 7), 4u);
  EXPECT_EQ(fingerprint_of(h), 0x993D6596u);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(partition_of(rng(), 1), 0u);
}

TEST(KeyHash, PartitionMapMatchesPartitionOf) {
  // The multiply-and-shift remainder against the division, on hashes whose high halves sit at
  // the edges (0, 1, 2, 2^31 - 1, 2^31, all ones) or at random, each also moved on by p and p - 1.
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> highs = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (int i = 0; i < 2000; ++i) highs.push_back(rng() >> 32);
  for (const std::size_t p : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{8},
                              std::size_t{12}, std::size_t{64}, std::size_t{1000}, std::size_t{0x7FFFFFFF},
                              std::size_t{0xFFFFFFFF}, std::size_t{1} << 32, std::size_t{1} << 40}) {
    const PartitionMap route(p);
    for (const std::uint64_t high : highs) {
      // The added extra is masked to 32 bits when the hash is built, so high halves near the top
      // wrap around to small values.
      for (const std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{p % 0xFFFFFFFFu}, std::uint64_t{p - 1}}) {
        // The high half sets the partition, and the low half is random filler.
        const std::uint64_t h = (((high + extra) & 0xFFFFFFFFu) << 32) | (rng() & 0xFFFFFFFFu);
        ASSERT_EQ(route(h), partition_of(h, p)) << "p " << p << " hash " << h;
      }
    }
  }
}

TEST(KeyHash, GenericFoldMatchesFixedWidths) {
  // The n-word accumulator used by the Python-facing types equals the width hash for n = W.
  std::mt19937_64 rng(11);
  BasisString<8> s;
  for (auto& w : s.words) w = rng();
  hashing::Accumulator acc;
  acc.absorb_words(s.data(), 8);
  EXPECT_EQ(acc.finish(), s.hash_value());
  // Odd word counts share a word between the loop and the final pair; they must not read past the end.
  std::vector<std::uint64_t> three = {1, 2, 3};
  hashing::Accumulator a3;
  a3.absorb_words(three.data(), 3);
  std::uint64_t s0 = hashing::S0, s1 = hashing::S1;
  // Replays the accumulator by hand: words 1 and 2 are mixed as the loop pair, then words 2 and 3
  // form the final pair.
  const std::uint64_t t = hashing::mulmix(s0 ^ 1, hashing::Z ^ 2);
  s0 = s1;
  s1 = t;
  s0 ^= 2;
  s1 ^= 3;
  hashing::Accumulator expect;
  expect.absorb(3);
  // The 24 equals the word count of 3 times 8.
  expect.absorb(hashing::mulmix(s0, s1) ^ 24);
  EXPECT_EQ(a3.finish(), expect.finish());
}

TEST(Positions, AscendingAcrossWords) {
  BasisString<4> s;
  s.set(130);
  s.set(5);
  s.set(64);
  std::vector<std::uint32_t> got;
  Positions<4> it(s);
  // next returns false once no position is left; positions come out ascending whatever order they
  // were set in.
  for (std::uint32_t p; it.next(p);) got.push_back(p);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{5, 64, 130}));
  const BasisString<4> zero;
  Positions<4> none(zero);
  std::uint32_t p;
  EXPECT_FALSE(none.next(p));
}

TEST(BasisString, BitsXorPopcountAndWidths) {
  BasisString<2> a, b;
  a.set(3);
  a.set(100);
  b.set(100);
  EXPECT_EQ((a ^ b).popcount(), 1u);
  EXPECT_TRUE((a ^ b).test(3));
  EXPECT_FALSE(a == b);
  // Index 128 is past the 128 bits of two words, so test throws.
  EXPECT_THROW(a.test(128), InvariantError);
  EXPECT_EQ(width_for_units(0), 1u);
  EXPECT_EQ(width_for_units(32), 1u);
  EXPECT_EQ(width_for_units(33), 2u);
  EXPECT_EQ(width_for_units(2048), 64u);
  // 32 units fit a word, so 2048 units need 64 words; 2049 is past the widest width and yields 0.
  EXPECT_EQ(width_for_units(2049), 0u);
}

}  // namespace
}  // namespace tarvex::algebra
