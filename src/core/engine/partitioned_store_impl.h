#pragma once
/// Definitions of the store's construction, loading, widening and read-outs. Included by the
/// files that instantiate the engine.

#include <cmath>
#include <limits>

#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/partition_impl.h"

namespace tarvex::engine {

template <class C, std::size_t W>
PartitionedStore<C, W>::PartitionedStore(std::size_t n_units_, std::size_t n_partitions,
                                                std::size_t inline_positions)
    : clifford_frame(n_units_), n_units(n_units_) {
  const std::size_t p = std::max<std::size_t>(n_partitions, 1);
  // The P x P matrices first: they are the large allocation that may fail.
  outboxes = Outboxes<C, W>(p);
  claim_outboxes = Outboxes<C, W>(p);
  partitions.reserve(p);
  for (std::size_t i = 0; i < p; ++i) partitions.emplace_back(inline_positions, n_units_);
}

template <class C, std::size_t W>
RowCount PartitionedStore<C, W>::add(const Key& key, C c) {
  const std::uint64_t h = key.hash_value();
  return partitions[algebra::partition_of(h, partitions.size())].add(key, h, std::move(c));
}

template <class C, std::size_t W>
template <class A>
RowCount PartitionedStore<C, W>::load_initial(std::span<const std::pair<Key, double>> terms,
                                                   const EmitCutoff& cutoff) {
  std::uint64_t added = 0;
  std::uint64_t seen = 0;
  for (const auto& [key, value] : terms) {
    runtime::checkpoint_every(seen++);
    // The test sees the value as the store will hold it (rounded for a 32-bit run).
    const C c = CoeffTraits<C>::from_f64(value);
    if (!cutoff.template admits_initial<A>(key, n_units, c)) continue;
    const RowCount r = add(key, c);
    if (r.ceiling) return r;
    added += r.rows;
  }
  return {added, false};
}

template <class C, std::size_t W>
void PartitionedStore<C, W>::widen_inline_positions() {
  if (partitions.empty()) return;
  std::uint64_t rows = 0, overflow = 0;
  for (const Partition<C, W>& p : partitions) {
    rows += p.rows();
    overflow += p.index.overflow_count();
  }
  if (rows == 0) return;
  if (static_cast<double>(overflow) / static_cast<double>(rows) < 0.2) return;
  const std::size_t k = partitions[0].index.max_inline();
  const std::size_t wider = std::min<std::size_t>(2 * k, storage::OperatorIndex<W>::kMaxInline);
  if (wider <= k) return;
  for (Partition<C, W>& p : partitions) {
    const std::size_t n = p.rows();
    storage::OperatorIndex<W> fresh = storage::OperatorIndex<W>::with_capacity(wider, n);
    for (std::size_t r = 0; r < n; ++r) {
      runtime::checkpoint_every(r);
      const Key key = p.index.row(static_cast<std::uint32_t>(r));
      const auto id = fresh.push(key);
      // Re-inserting a partition's own rows cannot reach the ceiling; if it does, this
      // partition keeps its index and the later ones wait for the next layer.
      if (!id) return;
      fresh.register_fingerprint(*id, key.hash_value());
    }
    p.index = std::move(fresh);
    p.inverted.reset();
    p.clear_pending();
  }
}

template <class C, std::size_t W>
void PartitionedStore<C, W>::release() noexcept {
  // On this thread, partition by partition: unmapping takes the process's address-space lock
  // for writing and asks every core running a worker to flush its TLB, so workers freeing
  // their partitions at once only queue behind each other and interrupt one another.
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    { const Partition<C, W> gone(std::move(partitions[i])); }
    outboxes.release_row(i);
    claim_outboxes.release_row(i);
  }
  partitions.clear();
  outboxes = Outboxes<C, W>();
  claim_outboxes = Outboxes<C, W>();
}

template <class C, std::size_t W>
std::uint64_t PartitionedStore<C, W>::terms_below(double threshold) const {
  const auto below = [&](std::size_t i) {
    const Partition<C, W>& p = partitions[i];
    const std::size_t n = std::min(p.rows(), p.coeffs.size());
    std::uint64_t count = 0;
    for (std::size_t r = 0; r < n; ++r) {
      runtime::checkpoint_every(r);
      count += CoeffTraits<C>::magnitude(p.coeffs[r]) < threshold ? 1 : 0;
    }
    return count;
  };
  if (runs_inline(phase_work(live_terms()))) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < partitions.size(); ++i) total += below(i);
    return total;
  }
  return runtime::ThreadPool::current().sum<std::uint64_t>(partitions.size(), below);
}

template <class C, std::size_t W>
std::uint64_t PartitionedStore<C, W>::sparse_key_bytes() const noexcept {
  std::uint64_t bytes = 0;
  for (const Partition<C, W>& p : partitions) {
    bytes += static_cast<std::uint64_t>(p.index.row_capacity()) * sizeof(algebra::PositionT<W>);
    bytes += static_cast<std::uint64_t>(p.index.overflow_count()) * (8 * W + 32);
    bytes += static_cast<std::uint64_t>(p.index.slot_count()) * 8;
  }
  return bytes;
}

template <class C, std::size_t W>
template <class A>
double PartitionedStore<C, W>::expectation(std::span<const std::uint64_t> state) {
  const bool identity = clifford_frame.identity;
  const algebra::FrameLookup<A, W> frame = readout_frame<A>();
  const auto partition_value = [&](Partition<C, W>& p) {
    double acc = -0.0;
    const std::size_t n = p.rows();
    TARVEX_CHECK(p.coeffs.size() >= n, "coefficient index out of range");
    // Where the algebra names positions that zero the trace and the index has (nearly) every
    // row, the rows holding one are known without decoding their keys: they add c * 0.0, as
    // the trace would have them add.
    bool skip_off_diagonal = false;
    // Through a tabled frame, an image off the diagonal is told by its bits alone (see below).
    [[maybe_unused]] bool skip_off_image = false;
    [[maybe_unused]] algebra::BasisString<W> off_mask{};
    if constexpr (expectation_reads_index<A>()) {
      skip_off_image = !identity && frame.tabled();
      off_mask = A::template off_diagonal_mask<W>();
      if (identity && n - std::min(n, p.inverted.synced()) <= n / 16) {
        p.inverted.sync_to(p.index);
        p.inverted.any_of(algebra::Positions<W>(off_mask), p.scan_words);
        skip_off_diagonal = p.scan_words.size() * 64 >= n;
      }
    }
    const std::uint64_t* off = p.scan_words.data();
    for (std::size_t r = 0; r < n; ++r) {
      runtime::checkpoint_every(r);
      const double c = CoeffTraits<C>::to_f64(p.coeffs[r]);
      if (skip_off_diagonal) {
        if ((off[r >> 6] >> (r & 63)) & 1u) {
          acc = acc + c * 0.0;
          continue;
        }
        acc = acc + c * A::trace(p.index.row(static_cast<std::uint32_t>(r)), state, n_units);
        continue;
      }
      const Key key = p.index.row(static_cast<std::uint32_t>(r));
      if (identity) {
        acc = acc + c * A::trace(key, state, n_units);
      } else {
        if constexpr (expectation_reads_index<A>()) {
          // An image off the diagonal has trace 0 and adds +-0.0, which leaves acc as it is unless
          // acc is -0.0 or c is not finite: only then is the frame's sign, and so the phase, needed.
          if (skip_off_image && std::isfinite(c) && !(acc == 0.0 && std::signbit(acc)) &&
              !(frame.image(key) & off_mask).is_zero())
            continue;
        }
        const auto mapped = frame.map(key);
        acc = acc + (mapped.sign * c) * A::trace(mapped.image, state, n_units);
      }
    }
    return acc;
  };
  // The pool's halving tree over single partitions: the value depends on the partition count
  // only, never on scheduling (nor on whether a small store's leaves run on this thread).
  const std::size_t leaf_run = runs_inline(phase_work(live_terms())) ? partitions.size() : 1;
  return runtime::ThreadPool::current().reduce<double>(
      partitions.size(), -0.0, [&](std::size_t b, std::size_t) { return -0.0 + partition_value(partitions[b]); },
      [](double a, double b) { return a + b; }, 1, leaf_run);
}

template <class C, std::size_t W>
PhaseStats PartitionedStore<C, W>::phase_stats(std::uint64_t inline_positions) const {
  PhaseStats s;
  s.partitions = partitions.size();
  s.scan_s = scan_s;
  s.absorb_s = absorb_s;
  s.claims_s = claims_s;
  s.scan_busy_s = static_cast<double>(scan_busy_ns.load(std::memory_order_relaxed)) * 1e-9;
  s.absorb_busy_s = static_cast<double>(absorb_busy_ns.load(std::memory_order_relaxed)) * 1e-9;
  s.claims_busy_s = static_cast<double>(claims_busy_ns.load(std::memory_order_relaxed)) * 1e-9;
  s.terms = live_terms();
  s.inline_positions = inline_positions;
  for (const Partition<C, W>& p : partitions) {
    s.overflow_rows += p.index.overflow_count();
    s.visited += p.visited;
    s.emitted += p.emitted;
    s.declined += p.declined;
    s.exchange_hits += p.exchange_hits;
  }
  return s;
}

}  // namespace tarvex::engine
