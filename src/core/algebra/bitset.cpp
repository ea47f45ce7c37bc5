/*
 * Builds Bitset values and combines two of them: each sizes a zero-filled result, fills its words,
 * then trims so the last word is non-zero, the form operator== and bit_length rely on.
 */
#include "core/algebra/bitset.h"

#include <algorithm>

namespace tarvex::algebra {

Bitset Bitset::all_ones_upto(std::size_t n) {
  const std::size_t w = (n + 63) / 64;
  Bitset b = zeros(w);
  std::uint64_t* d = b.data();
  for (std::size_t i = 0; i < w; ++i) d[i] = ~std::uint64_t{0};
  // n = 70 gives two words, the second masked to (1 << 6) - 1 = 63; n = 0 gives none.
  if (n % 64 != 0) d[w - 1] = (std::uint64_t{1} << (n % 64)) - 1;
  b.trim();
  return b;
}

Bitset Bitset::from_le_bytes(std::span<const std::uint8_t> bytes) {
  const std::size_t n = (bytes.size() + 7) / 8;
  Bitset b = zeros(n);
  std::uint64_t* d = b.data();
  for (std::size_t j = 0; j < n; ++j) {
    std::uint64_t w = 0;
    const std::size_t end = std::min(8 * j + 8, bytes.size());
    // Byte k lands in word k / 8 at shift 8 * (k % 8); a short last group leaves its high bytes
    // zero.
    for (std::size_t k = 8 * j; k < end; ++k) w |= static_cast<std::uint64_t>(bytes[k]) << (8 * (k - 8 * j));
    d[j] = w;
  }
  b.trim();
  return b;
}

namespace {
template <class Op>
Bitset combine_long(const Bitset& a, const Bitset& b, Op op) {
  const Bitset& lo = a.size() >= b.size() ? a : b;
  const std::size_t n = lo.size(), m = std::min(a.size(), b.size());
  Bitset r = Bitset::zeros(n);
  std::uint64_t* d = r.mutable_data();
  for (std::size_t i = 0; i < m; ++i) d[i] = op(a.words()[i], b.words()[i]);
  // Past the shorter operand its words count as zero, and x ^ 0 = x | 0 = x, so the longer one's
  // words are copied.
  for (std::size_t i = m; i < n; ++i) d[i] = lo.words()[i];
  r.trim();
  return r;
}
}  // namespace

Bitset bit_xor(const Bitset& a, const Bitset& b) {
  return combine_long(a, b, [](std::uint64_t x, std::uint64_t y) { return x ^ y; });
}

Bitset bit_or(const Bitset& a, const Bitset& b) {
  return combine_long(a, b, [](std::uint64_t x, std::uint64_t y) { return x | y; });
}

Bitset bit_and(const Bitset& a, const Bitset& b) {
  const std::size_t m = std::min(a.size(), b.size());
  Bitset r = Bitset::zeros(m);
  std::uint64_t* d = r.data();
  for (std::size_t i = 0; i < m; ++i) d[i] = a.data()[i] & b.data()[i];
  r.trim();
  return r;
}

Bitset shift_left(const Bitset& a, std::size_t k) {
  if (a.empty()) return Bitset();
  const std::size_t q = k / 64, s = k % 64;
  Bitset r = Bitset::zeros(q + (s != 0 ? 1 : 0) + a.size());
  std::uint64_t* d = r.data();
  for (std::size_t i = 0; i < a.size(); ++i) {
    // k = 70 gives q = 1, s = 6; the s != 0 test avoids an undefined shift by 64.
    d[i + q] |= a.data()[i] << s;
    if (s != 0) {
      const std::uint64_t c = a.data()[i] >> (64 - s);
      if (c != 0) d[i + q + 1] |= c;
    }
  }
  r.trim();
  return r;
}

}  // namespace tarvex::algebra
