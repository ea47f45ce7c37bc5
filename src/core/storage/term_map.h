#pragma once
/// A hash map from terms to values that iterates in insertion order, so every list built from
/// it (propagation inputs, term-file records) is reproducible. K provides hash() and ==.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/runtime/cancel.h"
#include "core/storage/row_index.h"

namespace tarvex::storage {

template <class K, class V = double>
class TermMap {
 public:
  using Entry = std::pair<K, V>;

  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  V* find(const K& key) { return find_at(key, key.hash()); }
  const V* find(const K& key) const { return const_cast<TermMap*>(this)->find(key); }

  /// Inserts (key, value) unless the key is present; returns the stored value and whether
  /// it was inserted.
  std::pair<V*, bool> try_emplace(K key, V value) {
    const std::uint64_t h = key.hash();
    if (V* v = find_at(key, h)) return {v, false};
    // Room first, in both: growing either may stop the call, and a stop leaves the map as it was.
    if (entries_.size() == entries_.capacity()) {
      const std::size_t cap = entries_.size() + std::max<std::size_t>(entries_.size(), 1);
      runtime::reserve_in_pieces(entries_, cap, runtime::kPieceElements<Entry>);
    }
    index_.insert(h, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return {&entries_.back().second, true};
  }

  /// Inserts, or replaces the value of an equal key (keeping that key's place).
  void insert_or_assign(K key, V value) {
    auto [v, inserted] = try_emplace(std::move(key), value);
    if (!inserted) *v = std::move(value);
  }

  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  /// The entries in insertion order, leaving the map empty.
  std::vector<Entry> take_entries() {
    index_ = RowIndex();
    return std::move(entries_);
  }

 private:
  V* find_at(const K& key, std::uint64_t h) {
    const std::uint64_t r = index_.find(h, [&](std::uint64_t row) { return entries_[row].first == key; });
    return r == RowIndex::kNone ? nullptr : &entries_[r].second;
  }

  std::vector<Entry> entries_;
  RowIndex index_;
};

}  // namespace tarvex::storage
