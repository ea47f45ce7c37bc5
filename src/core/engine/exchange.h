#pragma once
/// The exchange merge: every partition merges the branches addressed to it, revives the
/// held-back branches of its rows that were themselves reached (the claims step) and accounts
/// the mass of those it drops; a second round delivers the revived branches.

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine/dispatch.h"
#include "core/engine/function_ref.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/scan.h"
#include "core/engine/partition.h"

namespace tarvex::engine {

/// How far ahead the delivery loop prefetches slot-table entries.
inline constexpr std::size_t kSlotAhead = 16;
/// How far ahead it reads a prefetched slot to prefetch the row the slot names.
inline constexpr std::size_t kPrefetchAhead = 8;

template <class C, std::size_t W>
template <class A>
void Partition<C, W>::claims(std::size_t self, const typename A::template Context<W>& ctx,
                              Outboxes<C, W>& claim_outboxes) {
  claim_outboxes.clear_row(self);
  storage::EngineVector<std::uint32_t> taken;
  taken.swap(touched_pending);
  discarded_coeff_max = 0.0;

  if (account_discards && taken.size() != pending_rows.size()) {
    // Membership of the claimed rows, by pending entry; read by this accounting only.
    auto& claimed = claimed_scratch;
    claimed.assign(pending_rows.size(), 0);
    for (const std::uint32_t r : taken) {
      if (r < pending_slot.size() && pending_slot[r] < claimed.size()) claimed[pending_slot[r]] = 1;
    }
    const std::size_t m = std::min(pending_rows.size(), pending_coeffs.size());
    // Locals: the sums stay in registers instead of passing through memory at every entry.
    double l1 = discarded_coeff_l1;
    double max = discarded_coeff_max;
    for (std::size_t k = 0; k < m; ++k) {
      if (claimed[k]) continue;
      const double x = Traits::magnitude(pending_coeffs[k]);
      l1 += x;
      if (x > max) max = x;
    }
    discarded_coeff_l1 = l1;
    discarded_coeff_max = max;
  }

  const std::size_t n = claim_outboxes.size();
  const std::size_t n_taken = taken.size();
  for (std::size_t t = 0; t < n_taken; ++t) {
    const std::uint32_t r = taken[t];
    // Claimed rows come in the exchange's order, scattered over the partition: ask for each
    // row's pending entry far ahead, and for its held value once the entry has arrived.
    if (t + kSlotAhead < n_taken && taken[t + kSlotAhead] < pending_slot.size())
      __builtin_prefetch(pending_slot.data() + taken[t + kSlotAhead]);
    if (t + kPrefetchAhead < n_taken) {
      const std::uint32_t ahead = taken[t + kPrefetchAhead];
      index.prefetch_row(ahead);
      if (ahead < pending_slot.size() && pending_slot[ahead] < pending_coeffs.size())
        __builtin_prefetch(pending_coeffs.data() + pending_slot[ahead]);
    }
    runtime::checkpoint_every(t);
    TARVEX_CHECK(r < pending_slot.size() && pending_slot[r] != kNoSlot, "a claimed row holds a branch");
    const std::uint32_t j = pending_slot[r];
    TARVEX_CHECK(j < pending_coeffs.size(), "pending index out of range");
    const auto [key, phase] = A::product(ctx, index.row(r));
    C b = pending_coeffs[j];
    if constexpr (Traits::numeric) {
      // An early hold-back stored sin θ·c; the phase is applied only now.
      if (early_hold_back) b = -(Traits::from_f64(phase.im) * b);
    }
    ++emitted;
    const std::uint64_t h = key.hash_value();
    const std::uint32_t dest = algebra::partition_of(h, n);
    claim_outboxes.at(self, dest).emplace_back(key, h, std::move(b));
  }
  taken.clear();
  touched_pending.swap(taken);
}

template <class C, std::size_t W>
template <class A>
RowCount Partition<C, W>::exchange(std::size_t self, const Outboxes<C, W>& inputs, std::size_t n,
                                    std::atomic<std::uint64_t>* busy_ns, const typename A::template Context<W>* ctx,
                                    Outboxes<C, W>* claim_outboxes, const FunctionRef<bool(std::size_t)>* ready) {
  const BusyClock clock(busy_ns);
  TARVEX_CHECK(n <= inputs.size() && self < inputs.size(), "outbox index out of range");
  std::uint64_t added = 0;
  // When most routed terms meet a row that exists, the row's key and coefficient are misses
  // too: then the slot, prefetched earlier, is read a few terms ahead and its row asked for.
  std::uint64_t seen = 0;
  std::uint64_t hits = 0;
  // Time spent waiting for sources is not busy time.
  std::uint64_t waited_ns = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (ready != nullptr) {
      const Stopwatch wait;
      if (!(*ready)(s)) return {};
      waited_ns += wait.elapsed_ns();
    }
    const auto& column = inputs.at(s, self);
    const std::size_t m = column.size();
    const Routed<C, W>* terms = column.data();
    for (std::size_t i = 0; i < m; ++i) {
      runtime::checkpoint_every(i);
      // The slot a routed term probes first is a cache miss in a large partition; ask for it
      // ahead (the table may grow meanwhile, which only wastes the hint).
      if (i + kSlotAhead < m) {
        const auto* first = index.first_slot(terms[i + kSlotAhead].hash);
        __builtin_prefetch(first);
        // A miss walks on from its first slot: past the line's middle, likely into the next line.
        if ((reinterpret_cast<std::uintptr_t>(first) & 63) >= 32) __builtin_prefetch(first + 8);
      }
      if (i + kPrefetchAhead < m && 2 * hits > seen) {
        const auto& slot = *index.first_slot(terms[i + kPrefetchAhead].hash);
        if (!slot.empty() && slot.row() < coeffs.size()) {
          index.prefetch_row(slot.row());
          __builtin_prefetch(coeffs.data() + slot.row());
        }
      }
      ++seen;
      switch (absorb_routed(terms[i])) {
        case Absorbed::merged:
          ++hits;
          break;
        case Absorbed::inserted:
          ++added;
          break;
        case Absorbed::ceiling:
          return RowCount::ceiling_reached();
      }
    }
  }
  if (ctx != nullptr && claim_outboxes != nullptr) claims<A>(self, *ctx, *claim_outboxes);
  clock.stop(waited_ns);
  return {added, false};
}

template <class C, std::size_t W>
template <class A>
RowCount PartitionedStore<C, W>::absorb_exchange(const Outboxes<C, W>& inputs, std::size_t n,
                                                      std::atomic<std::uint64_t>& busy_ns, const Context<A>* ctx,
                                                      Outboxes<C, W>* claims) {
  // Merging costs what was routed; the claims step walks the held-back branches.
  std::uint64_t work = inputs.terms();
  if (ctx != nullptr && claims != nullptr) work += held_back();
  return for_each_partition_busy(partitions.size(), phase_work(work * kMergeWeight), busy_ns,
                                 [&](std::size_t a, std::atomic<std::uint64_t>* busy) {
                                   return partitions[a].template exchange<A>(a, inputs, n, busy, ctx, claims);
                                 });
}

template <class C, std::size_t W>
template <class A>
RowCount PartitionedStore<C, W>::scan_and_absorb(const Context<A>& ctx, Angle angle, const EmitCutoff& cutoff) {
  const Stopwatch clock;
  const std::size_t n = partitions.size();
  enum : std::uint32_t { kWaiting, kScanning, kScanned, kFailed };
  const auto state = std::make_unique<std::atomic<std::uint32_t>[]>(n);
  const auto absorbing = std::make_unique<std::atomic<bool>[]>(n);
  std::vector<std::exception_ptr> scan_errors(n), absorb_errors(n);
  std::vector<RowCount> results(n);
  std::atomic<std::size_t> scans_left{n};
  std::atomic<std::uint64_t> scans_ns{0};

  const auto scan = [&](std::size_t i) {
    std::uint32_t expected = kWaiting;
    if (!state[i].compare_exchange_strong(expected, kScanning, std::memory_order_acq_rel)) return;
    std::uint32_t outcome = kScanned;
    try {
      partitions[i].template scan<A>(outboxes.row(i), ctx, angle, cutoff, &scan_busy_ns);
    } catch (...) {
      scan_errors[i] = std::current_exception();
      outcome = kFailed;
    }
    if (scans_left.fetch_sub(1, std::memory_order_acq_rel) == 1) scans_ns.store(clock.elapsed_ns(), std::memory_order_relaxed);
    // Sequentially consistent, not release: the notify then reads whether anyone waits, and that
    // read must not pass this store (a waiter that registered and read the old value in between
    // would sleep on with nobody to wake it; seen as a hung run once in some 10^5 calls).
    state[i].store(outcome, std::memory_order_seq_cst);
    state[i].notify_all();
  };
  // Source s's branches are complete: scanned here if nobody has started it, else waited for
  // (briefly polled, then asleep, so a waiting worker leaves the processor to the scan).
  // False when its scan failed.
  const auto scanned = [&](std::size_t s) -> bool {
    for (unsigned k = 1;; ++k) {
      const std::uint32_t st = state[s].load(std::memory_order_acquire);
      if (st == kScanned) return true;
      if (st == kFailed) return false;
      if (st == kWaiting) {
        scan(s);
      } else if (k < 64) {
        std::this_thread::yield();
      } else {
        state[s].wait(kScanning, std::memory_order_acquire);
      }
    }
  };
  const FunctionRef<bool(std::size_t)> ready(scanned);
  const auto absorb = [&](std::size_t a) {
    if (absorbing[a].exchange(true, std::memory_order_relaxed)) return;
    try {
      // The partition's own scan rewrites the rows the merge appends to: it comes first.
      if (scanned(a)) results[a] = partitions[a].template exchange<A>(a, outboxes, n, &absorb_busy_ns, &ctx, &claim_outboxes, &ready);
    } catch (...) {
      absorb_errors[a] = std::current_exception();
    }
  };
  // Every worker scans its own partition (then any nobody has started) and goes on to merge
  // the branches addressed to its partition source by source as their scans end, so the scans
  // that finish early overlap the merges instead of waiting for the slowest scan.
  runtime::ThreadPool::current().for_each(
      n,
      [&](std::size_t) {
        const std::size_t own = runtime::ThreadPool::current_worker_index() % n;
        for (std::size_t k = 0; k < n; ++k) scan(own + k < n ? own + k : own + k - n);
        for (std::size_t k = 0; k < n; ++k) absorb(own + k < n ? own + k : own + k - n);
      },
      1);
  const double scan_wall = static_cast<double>(scans_ns.load(std::memory_order_relaxed)) / 1e9;
  scan_s += scan_wall;
  // As the two phases one after the other: a failed scan first, then a failed merge, then the
  // first ceiling in partition order.
  for (const std::exception_ptr& e : scan_errors)
    if (e) std::rethrow_exception(e);
  const RowCount r = completed_set(absorb_errors, results);
  if (!r.ceiling) absorb_s += std::max(clock.elapsed_s() - scan_wall, 0.0);
  return r;
}

template <class C, std::size_t W>
template <class A>
RowCount PartitionedStore<C, W>::general_rotation(const Context<A>& ctx, Angle angle, const EmitCutoff& cutoff) {
  const std::size_t n = partitions.size();
  // The scan folds and reads bit sets over all rows (kBitsetRows), and each row it visits is a
  // product and most often a branch to merge: weighed as a merged term. The visits are counted
  // only as far as the choice of thread needs.
  const std::uint64_t live = live_terms();
  std::uint64_t scan_work = live;
  if (n > 1) {
    const std::uint64_t limit = inline_threshold();
    scan_work = live / kBitsetRows;
    if (scan_work < limit) scan_work += kMergeWeight * scan_visits<A>(ctx, (limit - scan_work) / kMergeWeight + 1);
  }
  const std::uint64_t work = phase_work(scan_work);
  RowCount r1;
  if (CoeffTraits<C>::numeric && broadcast_mode(n) && !runs_inline(work)) {
    // Round 1 over empty columns only empties the claim rows and resets the latest discard,
    // as the step below does when the scan routed and held back nothing.
    r1 = scan_and_absorb<A>(ctx, angle, cutoff);
    if (r1.ceiling) return r1;
  } else {
    scan_phase<A>(ctx, angle, cutoff, work);
    const Stopwatch round1;
    if (!outboxes.any() && held_back() == 0) {
      // Nothing to merge and nothing to claim: round 1 would only empty the claim rows and
      // reset the latest discard, and there is no round 2.
      for (std::size_t a = 0; a < n; ++a) {
        claim_outboxes.clear_row(a);
        partitions[a].discarded_coeff_max = 0.0;
      }
      absorb_s += round1.elapsed_s();
      return {};
    }
    r1 = absorb_exchange<A>(outboxes, n, absorb_busy_ns, &ctx, &claim_outboxes);
    if (r1.ceiling) return r1;
    absorb_s += round1.elapsed_s();
  }

  if (!claim_outboxes.any()) return r1;
  const Stopwatch round2;
  const RowCount r2 = absorb_exchange<A>(claim_outboxes, n, claims_busy_ns, nullptr, nullptr);
  if (r2.ceiling) return r2;
  claims_s += round2.elapsed_s();
  return {r1.rows + r2.rows, false};
}

}  // namespace tarvex::engine
