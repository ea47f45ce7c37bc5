#pragma once
/// A small open-addressing table for the graph walks (pruning, simplification, compilation),
/// keyed by node identity (an address, possibly with path accumulators). Clearing is O(1), so
/// one table serves a whole loop over coefficients without reallocating.
///
/// Values must be trivially destructible (indexes, addresses): a clear forgets them without
/// running destructors. Owned things live in side vectors that the caller clears.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime/cancel.h"

namespace tarvex::surrogate {

/// splitmix64 finaliser: spreads the low-entropy bits of addresses over the whole word.
inline std::uint64_t mix64(std::uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

template <class K, class V, class Hash>
class IdentityTable {
  static_assert(std::is_trivially_destructible_v<K> && std::is_trivially_destructible_v<V>,
                "identity tables forget entries without destroying them");

 public:
  std::size_t size() const noexcept { return size_; }

  /// Forgets every entry, keeping the storage.
  void clear() noexcept {
    size_ = 0;
    if (++gen_ == 0) {
      for (Slot& s : slots_) s.gen = 0;
      gen_ = 1;
    }
  }

  V* find(const K& k) noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = Hash{}(k) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.gen != gen_) return nullptr;
      if (s.key == k) return &s.value;
    }
  }
  bool contains(const K& k) noexcept { return find(k) != nullptr; }

  /// The entry of k, inserting v when there is none; the flag tells whether it was inserted.
  /// The pointer is valid until the next insertion.
  std::pair<V*, bool> try_emplace(const K& k, V v) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = Hash{}(k) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.gen != gen_) {
        s.gen = gen_;
        s.key = k;
        s.value = v;
        ++size_;
        return {&s.value, true};
      }
      if (s.key == k) return {&s.value, false};
    }
  }

  /// Inserts or overwrites.
  void set(const K& k, V v) { *try_emplace(k, v).first = v; }

 private:
  struct Slot {
    K key{};
    V value{};
    std::uint32_t gen = 0;
  };

  /// Doubles the table into fresh storage, which replaces the old only once complete: a table
  /// of millions of entries takes a large part of a second to fill and re-file, with a safe
  /// point every kCheckSlots slots, and a stop leaves the table as it was.
  void grow() {
    constexpr std::size_t kCheckSlots = std::size_t{1} << 16;
    const std::size_t cap = slots_.empty() ? 64 : 2 * slots_.size();
    std::vector<Slot> fresh;
    fresh.reserve(cap);
    runtime::resize_in_pieces(fresh, cap, kCheckSlots);
    const std::size_t mask = cap - 1;
    constexpr std::uint32_t fresh_gen = 1;
    std::size_t size = 0;
    for (std::size_t j = 0; j < slots_.size(); ++j) {
      if (j != 0 && j % kCheckSlots == 0) runtime::checkpoint();
      const Slot& s = slots_[j];
      if (s.gen != gen_) continue;
      for (std::size_t i = Hash{}(s.key) & mask;; i = (i + 1) & mask) {
        Slot& d = fresh[i];
        if (d.gen != fresh_gen) {
          d = Slot{s.key, s.value, fresh_gen};
          ++size;
          break;
        }
      }
    }
    slots_ = std::move(fresh);
    mask_ = mask;
    gen_ = fresh_gen;
    size_ = size;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::uint32_t gen_ = 1;
};

/// Hash of a bare node address.
struct AddressHash {
  template <class T>
  std::size_t operator()(const T* p) const noexcept {
    return static_cast<std::size_t>(mix64(reinterpret_cast<std::uintptr_t>(p)));
  }
};

}  // namespace tarvex::surrogate
