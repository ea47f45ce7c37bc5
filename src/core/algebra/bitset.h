#pragma once
/// Arbitrary-width little-endian bit vector; values of up to 256 bits stay inline.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "core/algebra/strings.h"

namespace tarvex::algebra {

class Bitset {
 public:
  static constexpr std::size_t kInline = 4;

  Bitset() noexcept = default;
  Bitset(const Bitset& o) { assign(o.data(), o.size_); }
  Bitset(Bitset&& o) noexcept { steal(o); }
  Bitset& operator=(const Bitset& o) {
    if (this != &o) {
      Bitset t(o);
      release();
      steal(t);
    }
    return *this;
  }
  Bitset& operator=(Bitset&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~Bitset() { release(); }

  static Bitset from_slice(std::span<const std::uint64_t> words) {
    Bitset b;
    b.assign(words.data(), words.size());
    b.trim();
    return b;
  }
  static Bitset all_ones_upto(std::size_t n);
  static Bitset from_le_bytes(std::span<const std::uint8_t> bytes);

  /// (`bitxor`, `bitor`, `bitand` are reserved tokens in C++, hence the underscores.)
  friend Bitset bit_xor(const Bitset& a, const Bitset& b);
  friend Bitset bit_or(const Bitset& a, const Bitset& b);
  friend Bitset bit_and(const Bitset& a, const Bitset& b);
  friend Bitset shift_left(const Bitset& a, std::size_t k);

  std::span<const std::uint64_t> words() const noexcept { return {data(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool on_heap() const noexcept { return heap_ != nullptr; }
  std::uint64_t word(std::size_t i) const noexcept { return i < size_ ? data()[i] : 0; }
  bool test(std::size_t bit) const noexcept { return (word(bit >> 6) >> (bit & 63)) & 1u; }
  std::uint32_t popcount() const noexcept {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < size_; ++i) n += static_cast<std::uint32_t>(std::popcount(data()[i]));
    return n;
  }
  /// Index of the highest set bit plus one (0 for zero).
  std::size_t bit_length() const noexcept {
    return size_ == 0 ? 0 : 64 * (size_ - 1) + (64 - std::countl_zero(data()[size_ - 1]));
  }

  /// The lowest set bit at or above `from`, if any (at most one word is read when `from` is
  /// at or past bit_length()).
  std::optional<std::size_t> lowest_set_from(std::size_t from) const noexcept {
    for (std::size_t j = from / 64; j < size_; ++j) {
      std::uint64_t w = data()[j];
      if (j == from / 64) w &= ~std::uint64_t{0} << (from % 64);
      if (w != 0) return 64 * j + static_cast<std::size_t>(std::countr_zero(w));
    }
    return std::nullopt;
  }

  /// Appends exactly nb little-endian bytes of the words (cut, or padded with zero bytes).
  void append_le_bytes(std::vector<std::uint8_t>& out, std::size_t nb) const {
    for (std::size_t k = 0; k < nb; ++k) out.push_back(static_cast<std::uint8_t>(word(k / 8) >> (8 * (k % 8))));
  }

  /// Hash of the word count and the words (the accumulator and fold of the key hash).
  void absorb_into(hashing::Accumulator& acc) const noexcept { acc.absorb_words(data(), size_); }

  friend bool operator==(const Bitset& a, const Bitset& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), 8 * a.size_) == 0);
  }

  /// Sized, zero-filled result for the two-operand builders.
  static Bitset zeros(std::size_t n) {
    Bitset b;
    b.resize_zero(n);
    return b;
  }
  std::uint64_t* mutable_data() noexcept { return data(); }
  /// Restores the invariant: the last word is non-zero.
  void trim() noexcept {
    while (size_ > 0 && data()[size_ - 1] == 0) --size_;
  }

 private:
  const std::uint64_t* data() const noexcept { return heap_ ? heap_ : inline_; }
  std::uint64_t* data() noexcept { return heap_ ? heap_ : inline_; }

  void resize_zero(std::size_t n) {
    if (n > kInline) {
      if (n > (SIZE_MAX / 8)) invariant_failed("bitset word count exceeds the largest allocation");
      heap_ = new std::uint64_t[n]();
    } else {
      for (auto& w : inline_) w = 0;
    }
    size_ = n;
  }
  void assign(const std::uint64_t* w, std::size_t n) {
    resize_zero(n);
    if (n) std::memcpy(data(), w, 8 * n);
  }
  void release() noexcept {
    delete[] heap_;
    heap_ = nullptr;
    size_ = 0;
  }
  void steal(Bitset& o) noexcept {
    heap_ = o.heap_;
    size_ = o.size_;
    std::memcpy(inline_, o.inline_, sizeof inline_);
    o.heap_ = nullptr;
    o.size_ = 0;
  }

  std::uint64_t inline_[kInline] = {0, 0, 0, 0};
  std::uint64_t* heap_ = nullptr;
  std::size_t size_ = 0;
};

Bitset bit_xor(const Bitset& a, const Bitset& b);
Bitset bit_or(const Bitset& a, const Bitset& b);
Bitset bit_and(const Bitset& a, const Bitset& b);
Bitset shift_left(const Bitset& a, std::size_t k);

}  // namespace tarvex::algebra
