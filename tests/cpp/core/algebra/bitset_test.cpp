/*
 * Tests Bitset: its builders from word slices, little-endian bytes and all-ones ranges; the
 * bitwise operators and left shifts; the equality and hashing of equal values built differently;
 * copies and moves of heap-held values; and lowest_set_from against a bit-by-bit scan.
 */
#include "core/algebra/bitset.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarvex::algebra {
namespace {

using Words = std::vector<std::uint64_t>;
// Copies the words so they can be compared as a plain vector.
Words words(const Bitset& b) { return Words(b.words().begin(), b.words().end()); }
Bitset of(Words w) { return Bitset::from_slice(w); }
constexpr std::uint64_t kOnes = ~std::uint64_t{0};

TEST(Bitset, Builders) {
  // Trailing zero words are trimmed: {5, 0} keeps one word, and all zeros keep none.
  EXPECT_EQ(words(of({0, 0})), Words{});
  EXPECT_EQ(words(of({5, 0})), Words{5});
  EXPECT_EQ(words(Bitset::all_ones_upto(0)), Words{});
  EXPECT_EQ(words(Bitset::all_ones_upto(64)), Words{kOnes});
  // 65 bits need one full word plus a word holding bit 64.
  EXPECT_EQ(words(Bitset::all_ones_upto(65)), (Words{kOnes, 1}));
  const Bitset big = Bitset::all_ones_upto(257);
  // 257 bits take 5 words and go to the heap, while 256 bits (4 words) stay inline.
  EXPECT_EQ(big.size(), 5u);
  EXPECT_TRUE(big.on_heap());
  EXPECT_FALSE(Bitset::all_ones_upto(256).on_heap());
  EXPECT_EQ(words(Bitset::from_le_bytes({})), Words{});
  const std::uint8_t nine[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  // The ninth byte is zero, so the second word it would start is trimmed.
  EXPECT_EQ(words(Bitset::from_le_bytes(nine)), Words{1});
  const std::uint8_t three[3] = {1, 2, 3};
  // Bytes 1, 2, 3 fill the low word from its lowest byte: 0x030201.
  EXPECT_EQ(words(Bitset::from_le_bytes(three)), Words{0x030201});
  std::vector<std::uint8_t> long_bytes(40, 0xFF);
  // 40 bytes of 0xFF are 320 set bits.
  EXPECT_EQ(Bitset::from_le_bytes(long_bytes), Bitset::all_ones_upto(320));
}

TEST(Bitset, Operators) {
  const Bitset a = of({1, 1});
  EXPECT_TRUE(bit_xor(a, a).empty());
  EXPECT_EQ(words(bit_xor(a, of({0, 1}))), Words{1});
  EXPECT_EQ(words(bit_or(of({1}), of({0, 0, 7}))), (Words{1, 0, 7}));
  EXPECT_TRUE(bit_and(of({0xF0, 1}), of({0x0F})).empty());
  EXPECT_TRUE(bit_and(a, Bitset()).empty());
  EXPECT_EQ(words(shift_left(of({1}), 64)), (Words{0, 1}));
  EXPECT_EQ(words(shift_left(of({1}), 63)), Words{std::uint64_t{1} << 63});
  // Bit 63 shifted by one carries into the next word.
  EXPECT_EQ(words(shift_left(of({std::uint64_t{1} << 63}), 1)), (Words{0, 1}));
  EXPECT_TRUE(shift_left(Bitset(), 5).empty());
  // Operands are unchanged.
  EXPECT_EQ(words(a), (Words{1, 1}));
}

TEST(Bitset, EqualValuesCompareAndHashAlike) {
  const std::uint8_t padded[16] = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bitset x = Bitset::from_le_bytes(padded), y = of({7});
  // Sixteen padded bytes and one word compare equal because trailing zeros are trimmed, and the
  // hashes below must match too.
  EXPECT_EQ(x, y);
  hashing::Accumulator hx, hy;
  x.absorb_into(hx);
  y.absorb_into(hy);
  EXPECT_EQ(hx.finish(), hy.finish());
}

TEST(Bitset, CopiesOfSpilledValuesAreIndependent) {
  Bitset a = Bitset::all_ones_upto(300);
  Bitset b = a;
  a = of({1});
  EXPECT_EQ(b, Bitset::all_ones_upto(300));
  Bitset c = std::move(b);
  // A moved-from Bitset is left empty.
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.bit_length(), 300u);
}

TEST(Bitset, LowestSetFromMatchesABitByBitScan) {
  for (const Bitset& b : {Bitset(), of({1}), of({0, 1}), of({kOnes}), of({std::uint64_t{1} << 63, 0, 5}),
                          Bitset::all_ones_upto(300)}) {
    // from runs 130 bits past the length to cover starts beyond the last word, where the scan and
    // lowest_set_from both give nullopt.
    for (std::size_t from = 0; from < b.bit_length() + 130; ++from) {
      std::optional<std::size_t> scan;
      for (std::size_t bit = from; bit < b.bit_length() && !scan; ++bit) {
        if (b.test(bit)) scan = bit;
      }
      EXPECT_EQ(b.lowest_set_from(from), scan) << "from " << from << " in a bitset of " << b.size() << " words";
    }
  }
}

}  // namespace
}  // namespace tarvex::algebra
