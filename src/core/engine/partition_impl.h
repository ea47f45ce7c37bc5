#pragma once
/// Definitions of the partition's own operations: pending lists, insertion, merging of routed
/// terms and the rebuild. Included by the files that instantiate the engine.

#include <algorithm>
#include <utility>

#include "core/engine/partition.h"
#include "core/errors.h"

namespace tarvex::engine {

namespace detail {

/// Makes room for one more element by doubling, so that an append after a successful index
/// push cannot fail and leave the coefficient vector behind the index.
template <class V>
void room_for_one(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(8, 2 * v.capacity()));
}

}  // namespace detail

template <class C, std::size_t W>
Partition<C, W>::Partition(std::size_t inline_positions, std::size_t n_units_)
    : index(inline_positions), n_units(n_units_) {}

template <class C, std::size_t W>
void Partition<C, W>::grow_pending() {
  detail::room_for_one(pending_coeffs);
}

template <class C, std::size_t W>
void Partition<C, W>::reset_pending() {
  // The held-back rows are spread over the partition: each write is a miss, asked for ahead.
  constexpr std::size_t kAhead = 16;
  const std::size_t n = pending_rows.size();
  const std::uint32_t* held = pending_rows.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n && held[i + kAhead] < pending_slot.size())
      __builtin_prefetch(pending_slot.data() + held[i + kAhead], 1);
    const std::uint32_t r = held[i];
    TARVEX_CHECK(r < pending_slot.size(), "pending row out of range");
    pending_slot[r] = kNoSlot;
  }
  pending_rows.clear();
  pending_coeffs.clear();
  touched_pending.clear();
  if (pending_slot.size() < rows()) pending_slot.resize(rows(), kNoSlot);
}

template <class C, std::size_t W>
void Partition<C, W>::clear_pending() noexcept {
  pending_slot.clear();
  pending_rows.clear();
  pending_coeffs.clear();
  touched_pending.clear();
}

template <class C, std::size_t W>
RowCount Partition<C, W>::add(const Key& key, std::uint64_t hash, C c) {
  const auto probe = index.probe(key, hash);
  if (probe.row != storage::OperatorIndex<W>::kEmpty) {
    Traits::merge(coeffs[probe.row], std::move(c));
    return {};
  }
  detail::room_for_one(coeffs);
  const auto id = index.push(key);
  if (!id) return RowCount::ceiling_reached();
  index.register_probed(*id, probe);
  coeffs.push_back(std::move(c));
  return {1, false};
}

template <class C, std::size_t W>
Absorbed Partition<C, W>::absorb_routed(const Routed<C, W>& term) {
  const auto probe = index.probe(term.key, term.hash);
  if (probe.row != storage::OperatorIndex<W>::kEmpty) {
    const std::uint32_t r = probe.row;
    ++exchange_hits;
    Traits::merge(coeffs[r], term.coeff);
    if (r < pending_slot.size() && pending_slot[r] != kNoSlot) touched_pending.push_back(r);
    return Absorbed::merged;
  }
  detail::room_for_one(coeffs);
  const std::uint32_t id = index.push_id(term.key);
  if (id == storage::OperatorIndex<W>::kEmpty) return Absorbed::ceiling;
  index.register_probed(id, probe);
  coeffs.push_back(term.coeff);
  // Last: the row is complete should filing a staged block fail.
  if (stage_rows) inverted.stage(id, term.key);
  return Absorbed::inserted;
}

template <class C, std::size_t W>
RowCount Partition<C, W>::reclaim(Keep keep) {
  const std::size_t old_n = index.n_rows();
  const std::size_t m = coeffs.size();
  // Sized from the old row count so that re-inserting never grows the slot table or row store.
  storage::OperatorIndex<W> fresh = storage::OperatorIndex<W>::with_capacity(index.max_inline(), old_n);
  // Keys first: the coefficients move only once the new index is complete, so a ceiling leaves
  // the partition as it was.
  std::vector<bool> kept_rows(old_n, false);
  std::size_t k = 0;
  for (std::size_t r = 0; r < old_n; ++r) {
    runtime::checkpoint_every(r);
    const Key key = index.row(static_cast<std::uint32_t>(r));
    TARVEX_CHECK(r < m, "coefficient index out of range");
    if (!keep(key, coeffs[r])) continue;
    const auto id = fresh.push(key);
    if (!id) return RowCount::ceiling_reached();
    fresh.register_fingerprint(*id, key.hash_value());
    kept_rows[r] = true;
    ++k;
  }
  storage::EngineVector<C> kept;
  kept.reserve(m);
  for (std::size_t r = 0; r < old_n; ++r)
    if (kept_rows[r]) kept.push_back(std::move(coeffs[r]));
  index = std::move(fresh);
  coeffs = std::move(kept);
  inverted.reset();
  clear_pending();
  return {old_n - k, false};
}

}  // namespace tarvex::engine
