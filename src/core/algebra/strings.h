#pragma once
/// Fixed-width packed basis strings and the key hash that places every term.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/invariant.h"

namespace tarvex::algebra {

/// The widths every engine structure is instantiated for.
inline constexpr std::size_t kWidths[] = {1, 2, 4, 8, 16, 32, 64};

/// Smallest supported word width W with 32*W >= n_units (0 when n_units exceeds 2048).
constexpr std::size_t width_for_units(std::uint64_t n_units) noexcept {
  for (std::size_t w : kWidths)
    if (32 * static_cast<std::uint64_t>(w) >= n_units) return w;
  return 0;
}

/// The key hash: every value below is fixed bit for bit, since the hash decides a key's
/// partition, its slot and so the order of every read-out.
namespace hashing {

/// The accumulator's multiplier: h = (h + v)·K per absorbed value.
inline constexpr std::uint64_t K = 0xF1357AEA2E62A9C5ull;
/// Starting values of the fold's two chains.
inline constexpr std::uint64_t S0 = 0x243F6A8885A308D3ull;
inline constexpr std::uint64_t S1 = 0x13198A2E03707344ull;
/// XOR-ed into the second operand of every multiply of the fold's loop.
inline constexpr std::uint64_t Z = 0xA4093822299F31D0ull;

/// The full 128-bit product a·b, its halves XOR-ed.
inline std::uint64_t mulmix(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

/// The splitmix64 finaliser of w plus the golden-ratio increment: the hash of a one-word key.
inline std::uint64_t splitmix64(std::uint64_t w) noexcept {
  std::uint64_t x = w + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/// Fold of n words into one value; the loop keeps two interleaved multiply chains.
inline std::uint64_t fold(const std::uint64_t* w, std::size_t n) noexcept {
  std::uint64_t s0 = S0, s1 = S1;
  if (n == 0) {
  } else if (n <= 2) {
    s0 ^= w[0];
    s1 ^= w[n - 1];
  } else {
    for (std::size_t j = 0; 16 * j < 8 * n - 16; ++j) {
      const std::uint64_t t = mulmix(s0 ^ w[2 * j], Z ^ w[2 * j + 1]);
      s0 = s1;
      s1 = t;
    }
    s0 ^= w[n - 2];
    s1 ^= w[n - 1];
  }
  return mulmix(s0, s1) ^ static_cast<std::uint64_t>(8 * n);
}

/// Streaming accumulator: absorb values, then finish.
struct Accumulator {
  std::uint64_t h = 0;
  void absorb(std::uint64_t v) noexcept { h = (h + v) * K; }
  /// Absorbs the word count, then the fold of the words.
  void absorb_words(const std::uint64_t* w, std::size_t n) noexcept {
    absorb(n);
    absorb(fold(w, n));
  }
  std::uint64_t finish() const noexcept { return std::rotl(h, 26); }
};

}  // namespace hashing

/// Partition of a hash among p partitions (p >= 1): the high half modulo p. The fingerprint
/// folds in the low half, so the keys of one partition still spread over its slot table.
inline std::uint32_t partition_of(std::uint64_t hash, std::size_t p) noexcept {
  if (p <= 1) return 0;
  // Partition counts are thread counts: with both operands in 32 bits the narrower division
  // gives the same remainder at a fraction of the latency, once per routed term.
  if (p <= 0xFFFFFFFFu) [[likely]]
    return static_cast<std::uint32_t>(hash >> 32) % static_cast<std::uint32_t>(p);
  return static_cast<std::uint32_t>(hash >> 32);
}

/// partition_of(hash, p) for one p, the remainder taken by two multiplications instead of a
/// division (exact for every 32-bit dividend and divisor): the scan routes every branch through
/// it, and the division sat on the path to the outbox the branch is written to.
class PartitionMap {
 public:
  explicit PartitionMap(std::size_t p) noexcept
      : p_(p), m_(p > 1 && p <= 0xFFFFFFFFu ? ~std::uint64_t{0} / p + 1 : 0) {}

  std::uint32_t operator()(std::uint64_t hash) const noexcept {
    if (m_ == 0) return partition_of(hash, p_);
    const std::uint64_t low = m_ * static_cast<std::uint32_t>(hash >> 32);
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * p_) >> 64);
  }

 private:
  std::size_t p_;
  std::uint64_t m_;
};

/// Fingerprint stored beside each row id of the operator index: the hash's two halves XOR-ed.
/// A lookup compares keys only when the fingerprints match.
inline std::uint32_t fingerprint_of(std::uint64_t hash) noexcept {
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

/// The even bits of a word (the first bit of each unit) packed into its low 32 bits.
constexpr std::uint64_t compress_even(std::uint64_t w) noexcept {
  w &= 0x5555555555555555ull;
  w = (w | (w >> 1)) & 0x3333333333333333ull;
  w = (w | (w >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  w = (w | (w >> 4)) & 0x00FF00FF00FF00FFull;
  w = (w | (w >> 8)) & 0x0000FFFF0000FFFFull;
  w = (w | (w >> 16)) & 0x00000000FFFFFFFFull;
  return w;
}

/// The low 32 bits of a word spread onto its even bits.
constexpr std::uint64_t spread_even(std::uint64_t w) noexcept {
  w &= 0x00000000FFFFFFFFull;
  w = (w | (w << 16)) & 0x0000FFFF0000FFFFull;
  w = (w | (w << 8)) & 0x00FF00FF00FF00FFull;
  w = (w | (w << 4)) & 0x0F0F0F0F0F0F0F0Full;
  w = (w | (w << 2)) & 0x3333333333333333ull;
  w = (w | (w << 1)) & 0x5555555555555555ull;
  return w;
}

/// The engine's key: a basis string of W 64-bit words, two bits per unit. Unit u holds bits 2u
/// and 2u+1 (word u/32, bits 2(u mod 32) and 2(u mod 32)+1), bit p being bit p mod 64 of word
/// p/64. Pauli strings: bit 2q is the X part and bit 2q+1 the Z part of qubit q (both: Y).
/// Majorana monomials: bit j is mode j, so site k holds bits 2k and 2k+1. No phase is stored.
template <std::size_t W>
struct BasisString {
  static_assert(W == 1 || W == 2 || W == 4 || W == 8 || W == 16 || W == 32 || W == 64);
  static constexpr std::size_t kWords = W;
  /// Bit positions: 64 per word.
  static constexpr std::size_t kBits = 64 * W;
  /// Units (qubits or Majorana sites): 32 per word.
  static constexpr std::size_t kUnits = 32 * W;

  /// Little-endian: word i holds bits 64i..64i+63.
  std::array<std::uint64_t, W> words{};

  std::uint64_t& operator[](std::size_t i) noexcept { return words[i]; }
  const std::uint64_t& operator[](std::size_t i) const noexcept { return words[i]; }
  std::uint64_t* data() noexcept { return words.data(); }
  const std::uint64_t* data() const noexcept { return words.data(); }

  bool test(std::size_t p) const {
    TARVEX_CHECK(p < kBits, "basis string position out of range");
    return (words[p >> 6] >> (p & 63)) & 1u;
  }
  void set(std::size_t p) {
    TARVEX_CHECK(p < kBits, "basis string position out of range");
    words[p >> 6] |= std::uint64_t{1} << (p & 63);
  }
  void flip(std::size_t p) {
    TARVEX_CHECK(p < kBits, "basis string position out of range");
    words[p >> 6] ^= std::uint64_t{1} << (p & 63);
  }

  bool is_zero() const noexcept {
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < W; ++i) acc |= words[i];
    return acc == 0;
  }

  std::uint32_t popcount() const noexcept {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < W; ++i) n += static_cast<std::uint32_t>(std::popcount(words[i]));
    return n;
  }

  BasisString& operator^=(const BasisString& o) noexcept {
    for (std::size_t i = 0; i < W; ++i) words[i] ^= o.words[i];
    return *this;
  }
  friend BasisString operator^(BasisString a, const BasisString& b) noexcept { return a ^= b; }
  friend BasisString operator&(BasisString a, const BasisString& b) noexcept {
    for (std::size_t i = 0; i < W; ++i) a.words[i] &= b.words[i];
    return a;
  }
  friend bool operator==(const BasisString& a, const BasisString& b) noexcept {
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < W; ++i) diff |= a.words[i] ^ b.words[i];
    return diff == 0;
  }

  /// The key hash: fixed bit for bit since it decides partitions and result order.
  std::uint64_t hash_value() const noexcept {
    if constexpr (W == 1) {
      return hashing::splitmix64(words[0]);
    } else {
      hashing::Accumulator acc;
      acc.absorb_words(words.data(), W);
      return acc.finish();
    }
  }

  static BasisString single_bit(std::size_t p) {
    BasisString s;
    s.set(p);
    return s;
  }
};

/// Ascending iterator over the set bits of one string.
template <std::size_t W>
class Positions {
 public:
  explicit Positions(const BasisString<W>& s) noexcept : s_(&s), word_(0), rest_(s.words[0]) {}

  /// Writes the next set position to p; false once exhausted.
  bool next(std::uint32_t& p) noexcept {
    while (rest_ == 0) {
      if (++word_ >= W) return false;
      rest_ = s_->words[word_];
    }
    p = static_cast<std::uint32_t>(64 * word_ + std::countr_zero(rest_));
    rest_ &= rest_ - 1;
    return true;
  }

  /// Calls f(position) for every set bit, ascending.
  template <class F>
  static void for_each(const BasisString<W>& s, F&& f) {
    for (std::size_t i = 0; i < W; ++i) {
      std::uint64_t r = s.words[i];
      while (r) {
        f(static_cast<std::uint32_t>(64 * i + std::countr_zero(r)));
        r &= r - 1;
      }
    }
  }

 private:
  const BasisString<W>* s_;
  std::size_t word_;
  std::uint64_t rest_;
};

/// Position type of an index row for width W: a byte holds the 128 bit positions of W <= 2 with
/// the sentinel 255 to spare, 16 bits the 4096 of W = 64.
template <std::size_t W>
using PositionT = std::conditional_t<(W <= 2), std::uint8_t, std::uint16_t>;

/// Calls f.template operator()<W>() for the width chosen for n_units.
template <class F>
decltype(auto) dispatch_width(std::size_t w, F&& f) {
  switch (w) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 4: return f.template operator()<4>();
    case 8: return f.template operator()<8>();
    case 16: return f.template operator()<16>();
    case 32: return f.template operator()<32>();
    default: return f.template operator()<64>();
  }
}

}  // namespace tarvex::algebra
