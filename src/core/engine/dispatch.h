#pragma once
/// The one way every per-partition phase (scan, exchange rounds, sweeps, noise scaling) runs on
/// the pool: when the partition count equals the worker count of the calling thread's pool (and
/// is at least 2), every partition runs to its end and each worker starts with the partition of
/// its own index; a parallel loop over the partitions otherwise. A phase with little work runs
/// its partitions in order on the calling thread instead, with the same outcome rules. Results
/// are combined the same way for every phase.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/row_count.h"
#include "core/runtime/pool.h"

namespace tarvex::engine {

/// Whether n partitions run as one set that always completes (see for_each_partition).
inline bool broadcast_mode(std::size_t n) { return n >= 2 && n == runtime::ThreadPool::current_threads(); }

/// Below this much work, in scanned rows over all partitions, a phase runs on the calling
/// thread: waking the pool's workers and waiting for the last of them costs more than the work.
inline constexpr std::uint64_t kInlineWork = 8192;

/// How many scanned rows one merged term (or one row a sweep rebuilds, or one row a rotation's
/// scan visits) counts as: each is a hash probe and often an insertion, where most scanned rows
/// are only tested by their bits.
inline constexpr std::uint64_t kMergeWeight = 16;

/// How many rows share one scanned row's worth of a scan's bit-set work: the scan folds the
/// postings of a few positions into a bit set over all rows and reads it, a word per 64 rows each.
inline constexpr std::uint64_t kBitsetRows = 16;

/// How many rows of numerical work one row of a symbolic phase counts as.
inline constexpr std::uint64_t kSymbolicWorkFactor = 8;

namespace detail {
/// The threshold in force; only ScopedInlineWork changes it.
inline std::atomic<std::uint64_t> inline_work{kInlineWork};
}  // namespace detail

/// Replaces the inline threshold for its lifetime, so tests can drive either road: 0 sends every
/// phase to the pool, the largest value keeps every phase on the calling thread.
class ScopedInlineWork {
 public:
  explicit ScopedInlineWork(std::uint64_t work) noexcept : previous_(detail::inline_work.exchange(work)) {}
  ~ScopedInlineWork() { detail::inline_work.store(previous_); }
  ScopedInlineWork(const ScopedInlineWork&) = delete;
  ScopedInlineWork& operator=(const ScopedInlineWork&) = delete;

 private:
  std::uint64_t previous_;
};

/// The inline threshold in force.
inline std::uint64_t inline_threshold() noexcept { return detail::inline_work.load(std::memory_order_relaxed); }

/// Whether a phase of `work` rows or terms runs its partitions on the calling thread.
inline bool runs_inline(std::uint64_t work) noexcept { return work < inline_threshold(); }

/// The outcome of a set of partitions that all ran to their end: the first failure in partition
/// order is raised, else the first ceiling, else the sum of the rows.
inline RowCount completed_set(const std::vector<std::exception_ptr>& errors, const std::vector<RowCount>& results) {
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  std::uint64_t total = 0;
  for (const RowCount& r : results) {
    if (r.ceiling) return RowCount::ceiling_reached();
    total += r.rows;
  }
  return {total, false};
}

namespace detail {

/// Every partition in order on the calling thread, with for_each_partition's outcome rules:
/// as one set that completes (failures first, lowest index, then the first ceiling), or as a
/// loop that starts nothing after a ceiling or a failure.
template <class Body>
RowCount partitions_in_order(std::size_t n, bool complete, Body& body) {
  std::uint64_t total = 0;
  if (!complete) {
    for (std::size_t i = 0; i < n; ++i) {
      const RowCount r = body(i);
      if (r.ceiling) return RowCount::ceiling_reached();
      total += r.rows;
    }
    return {total, false};
  }
  std::exception_ptr first_error;
  bool ceiling = false;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      const RowCount r = body(i);
      ceiling = ceiling || r.ceiling;
      total += r.rows;
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (first_error) std::rethrow_exception(first_error);
  if (ceiling) return RowCount::ceiling_reached();
  return {total, false};
}

}  // namespace detail

/// Runs body(i) -> RowCount for every partition i < n and combines the results.
///
/// Broadcast: every partition runs to its end; a failure (exception) of any partition is raised
/// on the caller afterwards, lowest partition index first, before and instead of any ceiling;
/// otherwise the first ceiling in partition order, else the sum.
/// Loop: a ceiling stops partitions that have not started (those running finish); the result
/// is the ceiling, else the sum; a failure is raised once the loop has ended.
/// With `work` below the inline threshold the partitions run in order on the calling thread.
template <class Body>
RowCount for_each_partition(std::size_t n, std::uint64_t work, Body&& body) {
  runtime::ThreadPool& pool = runtime::ThreadPool::current();
  const bool complete = n >= 2 && n == pool.threads();
  if (runs_inline(work)) return detail::partitions_in_order(n, complete, body);
  if (complete) {
    std::vector<RowCount> results(n);
    std::vector<std::exception_ptr> errors(n);
    const auto taken = std::make_unique<std::atomic<bool>[]>(n);
    const auto run = [&](std::size_t i) {
      if (taken[i].exchange(true, std::memory_order_relaxed)) return;
      try {
        results[i] = body(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    };
    // Jobs are not tied to workers: each starts with its worker's own partition (whose rows
    // that worker likely still caches), then takes any partition nobody has started, so a
    // worker the system has not scheduled yet does not hold the phase up.
    pool.for_each(
        n,
        [&](std::size_t) {
          const std::size_t own = runtime::ThreadPool::current_worker_index() % n;
          for (std::size_t k = 0; k < n; ++k) run(own + k < n ? own + k : own + k - n);
        },
        1);
    return completed_set(errors, results);
  }
  std::vector<std::uint64_t> counts(n, 0);
  // All ceiling errors are alike, so one atomic flag is the whole error slot.
  std::atomic<bool> ceiling{false};
  pool.for_each(
      n,
      [&](std::size_t i) {
        if (ceiling.load(std::memory_order_relaxed)) return;
        const RowCount r = body(i);
        if (r.ceiling)
          ceiling.store(true, std::memory_order_relaxed);
        else
          counts[i] = r.rows;
      },
      1);
  if (ceiling.load(std::memory_order_relaxed)) return RowCount::ceiling_reached();
  std::uint64_t total = 0;
  for (const std::uint64_t c : counts) total += c;
  return {total, false};
}

/// for_each_partition on the pool, whatever the work.
template <class Body>
RowCount for_each_partition(std::size_t n, Body&& body) {
  return for_each_partition(n, std::numeric_limits<std::uint64_t>::max(), body);
}

/// As for_each_partition, for bodies without a result.
template <class Body>
void run_partitions(std::size_t n, std::uint64_t work, Body&& body) {
  (void)for_each_partition(n, work, [&](std::size_t i) {
    body(i);
    return RowCount{};
  });
}

/// run_partitions on the pool, whatever the work.
template <class Body>
void run_partitions(std::size_t n, Body&& body) {
  run_partitions(n, std::numeric_limits<std::uint64_t>::max(), body);
}

/// Monotonic clock readings turned into the phase totals' units; a reading earlier than the
/// start counts as no time.
class Stopwatch {
 public:
  Stopwatch() noexcept : t0_(std::chrono::steady_clock::now()) {}

  std::uint64_t elapsed_ns() const noexcept {
    const auto d = std::chrono::steady_clock::now() - t0_;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  /// Whole seconds plus nanoseconds / 1e9.
  double elapsed_s() const noexcept {
    const std::uint64_t ns = elapsed_ns();
    return static_cast<double>(ns / 1'000'000'000u) + static_cast<double>(ns % 1'000'000'000u) / 1e9;
  }
  /// Adds the elapsed time to a busy counter with one relaxed addition.
  void add_to(std::atomic<std::uint64_t>& busy_ns) const noexcept {
    busy_ns.fetch_add(elapsed_ns(), std::memory_order_relaxed);
  }

 private:
  std::chrono::steady_clock::time_point t0_;
};

/// One partition's busy time in a phase, added to a counter when it stops; without a counter it
/// reads no clock (for_each_partition_busy times an inline phase as a whole).
class BusyClock {
 public:
  explicit BusyClock(std::atomic<std::uint64_t>* busy_ns) noexcept : busy_ns_(busy_ns) {
    if (busy_ns_ != nullptr) clock_.emplace();
  }

  /// Adds the time since the start, less `idle_ns` spent waiting, to the counter.
  void stop(std::uint64_t idle_ns = 0) const noexcept {
    if (!clock_) return;
    const std::uint64_t busy = clock_->elapsed_ns();
    busy_ns_->fetch_add(busy > idle_ns ? busy - idle_ns : 0, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t>* busy_ns_;
  std::optional<Stopwatch> clock_;
};

/// for_each_partition for a phase whose busy time goes to `busy_ns`: body(i, busy) -> RowCount
/// times its partition with BusyClock(busy). On the pool busy is &busy_ns; inline it is null and
/// the phase is timed once as a whole, its one thread busy throughout: two clock reads instead
/// of two per partition, which on some virtual machines cost as much as a small partition's scan.
template <class Body>
RowCount for_each_partition_busy(std::size_t n, std::uint64_t work, std::atomic<std::uint64_t>& busy_ns,
                                 Body&& body) {
  if (runs_inline(work)) {
    auto untimed = [&](std::size_t i) { return body(i, nullptr); };
    const Stopwatch clock;
    const RowCount r = detail::partitions_in_order(n, broadcast_mode(n), untimed);
    clock.add_to(busy_ns);
    return r;
  }
  return for_each_partition(n, [&](std::size_t i) { return body(i, &busy_ns); });
}

}  // namespace tarvex::engine
