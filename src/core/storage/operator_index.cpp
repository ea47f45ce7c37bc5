#include "core/storage/operator_index.h"

#include <algorithm>
#include <new>

#include "core/runtime/cancel.h"

namespace tarvex::storage {

template <std::size_t W>
OperatorIndex<W>::OperatorIndex(std::size_t inline_hint)
    : slots_(EngineVector<Slot>::zeroed(kMinSlots)),
      max_inline_(inline_hint == 0 ? 1 : std::min(inline_hint, kMaxInline)),
      stride_(max_inline_ + 1) {}

template <std::size_t W>
OperatorIndex<W> OperatorIndex<W>::with_capacity(std::size_t inline_hint, std::size_t n) {
  OperatorIndex idx(inline_hint);
  if (n > 0) idx.rows_.reserve(std::max(idx.stride_ * n, kMinRowCapacity));
  // Smallest power of two strictly above max(floor(10(n+1)/7), 15): n + 1 registrations fit.
  const std::size_t floor_load = std::max<std::size_t>(10 * (n + 1) / 7, 15);
  idx.rehash_to(std::bit_ceil(floor_load + 1));
  return idx;
}

template <std::size_t W>
void OperatorIndex<W>::rehash_to(std::size_t n) {
  // Row ids are 32-bit, so no sensible table exceeds 2^33 slots; beyond that is a caller bug.
  TARVEX_CHECK(n <= (std::size_t{1} << 40), "operator index slot table size out of range");
  const std::size_t t = std::bit_ceil(std::max(n, kMinSlots));
  if (t <= slots_.size() && used_ != 0) return;
  // All free without a pass over it: a large table is a fresh mapping, zero until first written.
  EngineVector<Slot> fresh = EngineVector<Slot>::zeroed(t);
  const std::size_t mask = t - 1;
  Slot* const out = fresh.data();
  const Slot* const in = slots_.data();
  const std::size_t old_n = slots_.size();
  // Doubling sends the slots of old block b to new slots near b and b + old_n, streams that
  // move through the new table in order. A fresh page first read maps the shared zero page and
  // faults again on the write, which flushes every core's TLB: touch each page by a write, two
  // pages ahead of the streams, before the probes read it.
  const auto touch = [&](std::size_t i) {
    // An OR of nothing: a write to the processor, a no-op to the slot.
    if (i < t) __atomic_fetch_or(&out[i].held, 0u, __ATOMIC_RELAXED);
  };
  constexpr std::size_t kPageSlots = 4096 / sizeof(Slot);
  for (std::size_t i = 0; i < 2 * kPageSlots; i += kPageSlots) {
    touch(i);
    touch(old_n + i);
  }
  // A block of slots at a time: the held ones are gathered without a branch (at 70 % load
  // whether a slot is free is a coin toss, and each wrong guess stalls the multiplies of the
  // entries around it), then their start slots, then each is placed in slot order as before.
  constexpr std::size_t kBlock = 64;
  Slot held[kBlock];
  std::size_t start[kBlock];
  // A safe point every few hundred thousand slots: a table of millions takes a large part of a
  // second to re-file. A stop leaves this index as it was (the fresh table is dropped).
  constexpr std::size_t kCheckSlots = std::size_t{1} << 18;
  for (std::size_t base = 0; base < old_n; base += kBlock) {
    if (base != 0 && base % kCheckSlots == 0) runtime::checkpoint();
    if (base % kPageSlots == 0) {
      touch(base + 2 * kPageSlots);
      touch(old_n + base + 2 * kPageSlots);
    }
    const std::size_t end = std::min(old_n, base + kBlock);
    std::size_t k = 0;
    for (std::size_t j = base; j < end; ++j) {
      held[k] = in[j];
      k += in[j].empty() ? 0 : 1;
    }
    for (std::size_t j = 0; j < k; ++j) start[j] = probe_start(held[j].fingerprint) & mask;
    for (std::size_t j = 0; j < k; ++j) {
      std::size_t i = start[j];
      while (!out[i].empty()) i = (i + 1) & mask;
      out[i] = held[j];
    }
  }
  slots_ = std::move(fresh);
  mask_ = mask;
}

template <std::size_t W>
void OperatorIndex<W>::grow_rows(std::size_t need) {
  // The row store's capacity is observable: it doubles, with a floor of eight bytes.
  rows_.reserve(std::max({need, 2 * rows_.capacity(), kMinRowCapacity}));
}

template <std::size_t W>
void OperatorIndex<W>::reserve_overflow(std::size_t r) {
  if (overflow_keys_.size() == overflow_keys_.capacity())
    overflow_keys_.reserve(std::max<std::size_t>(4, 2 * overflow_keys_.capacity()));
  const std::size_t blocks = (r >> 6) + 1;
  if (overflow_blocks_.capacity() < blocks)
    overflow_blocks_.reserve(std::max(blocks, 2 * overflow_blocks_.capacity()));
}

template <std::size_t W>
void OperatorIndex<W>::add_overflow(std::size_t r, const Key& key) {
  const std::size_t blocks = (r >> 6) + 1;
  if (overflow_blocks_.size() < blocks) overflow_blocks_.resize(blocks, OverflowBlock{0, overflow_keys_.size()});
  overflow_blocks_[r >> 6].bits |= std::uint64_t{1} << (r & 63);
  overflow_keys_.push_back(key);
}

template class OperatorIndex<1>;
template class OperatorIndex<2>;
template class OperatorIndex<4>;
template class OperatorIndex<8>;
template class OperatorIndex<16>;
template class OperatorIndex<32>;
template class OperatorIndex<64>;

}  // namespace tarvex::storage
