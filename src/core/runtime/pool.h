#pragma once
/// Fixed-size worker pool: per-propagator pools plus one process-wide pool.
///
/// Scheduling rules every caller may rely on:
/// - A thread that waits on a pool never just blocks when it is itself a worker: it keeps running
///   jobs of its own pool (jobs addressed to it first: broadcast shares, helpers of loops called
///   on other workers, runs handed over; then shared jobs). A worker may therefore call into its
///   own pool, or another one, from inside a job without deadlock.
/// - Every job's exception is caught on the thread that ran it and rethrown on the caller once all
///   jobs of the call have finished; for broadcasts the lowest worker index wins, for loops the
///   lowest element index among the failures.
/// - The completion of every call orders all writes of its jobs before the return.
/// - A forked child has none of its parent's workers: every pool of the child starts new ones on
///   its first use there (the parent's queues and locks, which threads that are gone may have
///   held, are left behind untouched).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime/cancel.h"

namespace tarvex::runtime {

namespace detail {

struct State;

/// Notes that the calling worker runs a job handed over by ThreadPool::run.
void note_runner(State& st) noexcept;
/// Notes that the calling worker's job from ThreadPool::run has done all but hand its result
/// over: the worker no longer counts as busy, so the caller's next job may go to it at once.
void runner_done(State& st) noexcept;

/// One queued unit of work: exec(ctx, arg) never throws (the wrappers below catch).
struct Task {
  void (*exec)(void* ctx, std::size_t arg) noexcept = nullptr;
  void* ctx = nullptr;
  std::size_t arg = 0;
  /// The cancel token of the thread that queued the task; the task runs with it.
  CancelToken* token = nullptr;
};

/// Counts outstanding jobs of one call; the thread that created it waits for zero.
/// Created on the waiting thread, which it remembers so the last count-down wakes it.
class Latch {
 public:
  explicit Latch(std::size_t count) noexcept;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  void count_down(std::size_t k = 1) noexcept;
  bool done() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
  /// Blocks until zero; a worker thread runs its own pool's jobs meanwhile, and a thread with
  /// a cancel poller polls it every interval (a cancelled call's jobs stop at their next check).
  void wait() noexcept;

 private:
  std::atomic<std::size_t> count_;
  State* waiter_pool_;  // the waiter's pool when it is a worker, else null
  std::size_t waiter_index_;
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

/// Lowest-index exception of a parallel call.
class FirstError {
 public:
  void record(std::size_t index, std::exception_ptr e) noexcept;
  void rethrow_if_any();

 private:
  std::mutex m_;
  std::exception_ptr err_;
  std::size_t index_ = 0;
};

/// Shared chunk counter of one parallel loop (guided self-scheduling).
struct LoopControl {
  std::size_t n;
  std::size_t min_len;
  std::size_t threads;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  bool grab(std::size_t& begin, std::size_t& end) noexcept;
};

}  // namespace detail

class ThreadPool {
 public:
  static constexpr std::size_t kMaxThreads = 65535;

  /// The CPUs the process may run on (its affinity mask), 1 when that cannot be told.
  static std::size_t default_threads() noexcept;
  /// The worker count for a request: 0 means the default; capped at kMaxThreads.
  static std::size_t resolve_threads(std::size_t requested) noexcept;

  /// Starts resolve_threads(n_threads) workers. When a thread cannot be started, the workers
  /// already running are stopped and RuntimeError carries the system's text.
  explicit ThreadPool(std::size_t n_threads);
  static std::shared_ptr<ThreadPool> create(std::size_t n_threads) { return std::make_shared<ThreadPool>(n_threads); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  /// Finishes queued jobs, then stops and joins the workers.
  ~ThreadPool();

  std::size_t threads() const noexcept { return n_; }

  /// Whether the workers must be started again before the next job: true in a forked child
  /// until its first use of this pool.
  bool orphaned() const noexcept { return orphaned_.load(std::memory_order_acquire); }
  /// Marks every pool of the process as orphaned (a forked child's handler).
  static void orphan_all_after_fork() noexcept;

  /// The process-wide pool (default worker count), created on first use and never torn down.
  static ThreadPool& global();
  /// The pool whose worker runs the calling thread, or null outside every pool.
  static ThreadPool* current_worker_pool() noexcept;
  /// Worker index of the calling thread in current_worker_pool(); 0 outside every pool.
  static std::size_t current_worker_index() noexcept;
  /// The pool that runs the calling thread, the process-wide pool outside every pool.
  static ThreadPool& current();
  /// Worker count of current().
  static std::size_t current_threads() { return current().threads(); }
  /// True when the calling thread is one of this pool's workers.
  bool owns_current_thread() const noexcept;

  /// Runs f as one job of this pool and returns its result. A worker of this pool runs f itself;
  /// any other thread hands it over and waits (a worker of another pool keeps serving its own).
  /// The job goes to the worker that ran the last one handed over, unless that one is busy.
  template <class F>
  std::invoke_result_t<F&> run(F&& f);

  /// Runs f(i) once on every worker i of this pool; a calling worker runs its own share inline.
  template <class F>
  void broadcast(F&& f);
  /// As broadcast, with the results in worker order.
  template <class F>
  auto broadcast_map(F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>>;

  /// f(begin, end) over contiguous pieces of [0, n), each at least min_len long (but the last),
  /// handed out dynamically; a piece runs in ascending order on one thread.
  template <class F>
  void for_each_range(std::size_t n, F&& f, std::size_t min_len = 1);
  /// f(i) for every i in [0, n).
  template <class F>
  void for_each(std::size_t n, F&& f, std::size_t min_len = 1) {
    for_each_range(n, [&f](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) f(i);
    }, min_len);
  }
  /// f(i) -> bool for i in [0, n) until some call returns false; then no further element starts
  /// (elements already running finish). Returns true when no call returned false.
  template <class F>
  bool try_for_each(std::size_t n, F&& f, std::size_t min_len = 1);
  /// Results of f(i) for i in [0, n), in index order.
  template <class F>
  auto map(std::size_t n, F&& f, std::size_t min_len = 1) -> std::vector<std::invoke_result_t<F&, std::size_t>>;

  /// Deterministic reduction over [0, n) with a fixed halving tree: a range longer than grain is
  /// split into its first floor(len / 2) elements and the rest, value = combine(first, rest); a
  /// range of at most grain elements is leaf(begin, end). Empty input gives `empty`. The result
  /// never depends on scheduling. Leaves are handed out in runs of at least `leaf_run`
  /// (for_each's min_len), so a run as long as all leaves keeps a calling worker to itself.
  template <class T, class Leaf, class Combine>
  T reduce(std::size_t n, T empty, Leaf&& leaf, Combine&& combine, std::size_t grain = 1, std::size_t leaf_run = 1);
  /// reduce with single-element leaves f(i) combined by +.
  template <class T, class F>
  T sum(std::size_t n, F&& f, T empty = T{}) {
    return reduce<T>(n, std::move(empty), [&f](std::size_t b, std::size_t) -> T { return f(b); },
                     [](T a, T b) -> T { return a + b; }, 1);
  }

 private:
  /// Starts the workers of an orphaned pool; throws RuntimeError (the pool stays orphaned, and
  /// the next use tries again) when a thread cannot be started.
  void restart_after_fork();
  /// Every job is queued through here first.
  void ensure_workers() {
    if (orphaned()) [[unlikely]]
      restart_after_fork();
  }
  /// Starts n_ workers on state_; on failure stops those started and throws.
  void start_workers();

  void push_shared(const detail::Task* tasks, std::size_t count);
  /// Queues a job handed over by run: with the worker that ran the last such job when it runs
  /// nothing now (its caches and heap still hold what the last run left), else shared.
  void push_run(const detail::Task& task);
  /// Queues one task per worker except `skip` (npos: none), in worker order; stops at the first
  /// failure (kept in `failure`) and returns how many were queued.
  std::size_t push_broadcast(void (*exec)(void*, std::size_t) noexcept, void* ctx, std::size_t skip,
                             std::exception_ptr& failure) noexcept;
  /// Queues one task (argument 0) on each of the `count` workers after `me`, in turn; stops when
  /// a queue cannot grow and returns how many were queued.
  std::size_t push_helpers(void (*exec)(void*, std::size_t) noexcept, void* ctx, std::size_t me,
                           std::size_t count) noexcept;
  /// Removes queued, not yet started shared tasks of ctx; returns how many.
  std::size_t cancel_shared(void* ctx) noexcept;
  /// Removes the not yet started tasks of ctx from the queues of the `count` workers after `me`;
  /// returns how many.
  std::size_t cancel_helpers(void* ctx, std::size_t me, std::size_t count) noexcept;

  template <class F>
  void loop(std::size_t n, std::size_t min_len, F& piece);

  std::size_t n_;
  std::shared_ptr<detail::State> state_;
  std::vector<std::thread> threads_;
  std::atomic<bool> orphaned_{false};
};

// ---- templates ----

template <class F>
std::invoke_result_t<F&> ThreadPool::run(F&& f) {
  using R = std::invoke_result_t<F&>;
  if (owns_current_thread()) return f();
  ensure_workers();
  struct Ctx {
    std::remove_reference_t<F>* f;
    detail::State* state;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> result;
    std::exception_ptr err;
    detail::Latch latch{1};
  } ctx{&f, state_.get(), {}, {}};
  detail::Task t;
  t.exec = [](void* p, std::size_t) noexcept {
    auto* c = static_cast<Ctx*>(p);
    detail::note_runner(*c->state);
    try {
      if constexpr (std::is_void_v<R>) {
        (*c->f)();
      } else {
        c->result.emplace((*c->f)());
      }
    } catch (...) {
      c->err = std::current_exception();
    }
    detail::runner_done(*c->state);
    c->latch.count_down();
  };
  t.ctx = &ctx;
  push_run(t);
  ctx.latch.wait();
  if (ctx.err) std::rethrow_exception(ctx.err);
  if constexpr (!std::is_void_v<R>) return std::move(*ctx.result);
}

template <class F>
void ThreadPool::broadcast(F&& f) {
  const std::size_t T = n_;
  const bool own = owns_current_thread();
  const std::size_t me = own ? current_worker_index() : static_cast<std::size_t>(-1);
  if (own && T == 1) {
    f(std::size_t{0});
    return;
  }
  ensure_workers();
  struct Ctx {
    std::remove_reference_t<F>* f;
    std::vector<std::exception_ptr> errs;
    detail::Latch latch;
  } ctx{&f, std::vector<std::exception_ptr>(T), detail::Latch(own ? T - 1 : T)};
  auto exec = [](void* p, std::size_t i) noexcept {
    auto* c = static_cast<Ctx*>(p);
    try {
      (*c->f)(i);
    } catch (...) {
      c->errs[i] = std::current_exception();
    }
    c->latch.count_down();
  };
  std::exception_ptr failure;
  const std::size_t queued = push_broadcast(exec, &ctx, me, failure);
  if (failure) {
    // Out of memory while queueing: wait for the jobs already queued, then report it.
    ctx.latch.count_down((own ? T - 1 : T) - queued);
    ctx.latch.wait();
    std::rethrow_exception(failure);
  }
  if (own) {
    try {
      f(me);
    } catch (...) {
      ctx.errs[me] = std::current_exception();
    }
  }
  ctx.latch.wait();
  for (auto& e : ctx.errs)
    if (e) std::rethrow_exception(e);
}

template <class F>
auto ThreadPool::broadcast_map(F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(n_);
  broadcast([&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class F>
void ThreadPool::loop(std::size_t n, std::size_t min_len, F& piece) {
  // piece(begin, end, control) runs one grabbed range; it catches nothing itself.
  ensure_workers();
  const bool own = owns_current_thread();
  const std::size_t T = n_;
  min_len = std::max<std::size_t>(min_len, 1);
  const std::size_t max_pieces = (n + min_len - 1) / min_len;
  const std::size_t helpers = std::min(own ? T - 1 : T, own ? max_pieces - 1 : max_pieces);
  struct Ctx {
    std::remove_reference_t<F>* piece;
    detail::LoopControl ctl;
    detail::FirstError err;
    detail::Latch latch;
    void work() noexcept {
      std::size_t b, e;
      while (ctl.grab(b, e)) {
        try {
          (*piece)(b, e, ctl);
        } catch (...) {
          ctl.stop.store(true, std::memory_order_relaxed);
          err.record(b, std::current_exception());
        }
      }
    }
  } ctx{&piece, {n, min_len, T}, {}, detail::Latch(helpers)};
  const auto help = [](void* p, std::size_t) noexcept {
    auto* c = static_cast<Ctx*>(p);
    c->work();
    c->latch.count_down();
  };
  if (own) {
    // Helpers go to the other workers' own queues: idle workers then take them without meeting
    // on the shared queue's lock, which cost more than the jobs of a short phase.
    const std::size_t me = current_worker_index();
    const std::size_t queued = helpers > 0 ? push_helpers(help, &ctx, me, helpers) : 0;
    // A helper that could not be queued is only help missed: the pieces are all run here if need be.
    if (queued < helpers) ctx.latch.count_down(helpers - queued);
    ctx.work();
    // Every piece is taken: helpers that never started have nothing left to do.
    if (queued > 0) {
      const std::size_t cancelled = cancel_helpers(&ctx, me, queued);
      if (cancelled > 0) ctx.latch.count_down(cancelled);
    }
  } else if (helpers > 0) {
    const detail::Task helper{help, &ctx, 0, nullptr};
    std::vector<detail::Task> tasks(helpers, helper);
    push_shared(tasks.data(), tasks.size());
  }
  ctx.latch.wait();
  ctx.err.rethrow_if_any();
}

template <class F>
void ThreadPool::for_each_range(std::size_t n, F&& f, std::size_t min_len) {
  if (n == 0) return;
  if (owns_current_thread() && (n_ == 1 || n <= std::max<std::size_t>(min_len, 1))) {
    f(std::size_t{0}, n);
    return;
  }
  auto piece = [&f](std::size_t b, std::size_t e, detail::LoopControl&) { f(b, e); };
  loop(n, min_len, piece);
}

template <class F>
bool ThreadPool::try_for_each(std::size_t n, F&& f, std::size_t min_len) {
  if (n == 0) return true;
  if (owns_current_thread() && (n_ == 1 || n <= std::max<std::size_t>(min_len, 1))) {
    for (std::size_t i = 0; i < n; ++i)
      if (!f(i)) return false;
    return true;
  }
  std::atomic<bool> failed{false};
  auto piece = [&f, &failed](std::size_t b, std::size_t e, detail::LoopControl& ctl) {
    for (std::size_t i = b; i < e; ++i) {
      if (i != b && ctl.stop.load(std::memory_order_relaxed)) return;
      if (!f(i)) {
        failed.store(true, std::memory_order_relaxed);
        ctl.stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  loop(n, min_len, piece);
  return !failed.load(std::memory_order_relaxed);
}

template <class F>
auto ThreadPool::map(std::size_t n, F&& f, std::size_t min_len) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(n);
  for_each(n, [&](std::size_t i) { slots[i].emplace(f(i)); }, min_len);
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class T, class Leaf, class Combine>
T ThreadPool::reduce(std::size_t n, T empty, Leaf&& leaf, Combine&& combine, std::size_t grain, std::size_t leaf_run) {
  if (n == 0) return empty;
  grain = std::max<std::size_t>(grain, 1);
  // Leaves of the halving tree, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> leaves;
  auto split = [&](auto& self, std::size_t b, std::size_t e) -> void {
    if (e - b <= grain) {
      leaves.emplace_back(b, e);
      return;
    }
    const std::size_t mid = b + (e - b) / 2;
    self(self, b, mid);
    self(self, mid, e);
  };
  split(split, 0, n);
  std::vector<std::optional<T>> values(leaves.size());
  for_each(leaves.size(), [&](std::size_t k) { values[k].emplace(leaf(leaves[k].first, leaves[k].second)); },
           leaf_run);
  std::size_t next = 0;
  auto fold = [&](auto& self, std::size_t b, std::size_t e) -> T {
    if (e - b <= grain) return std::move(*values[next++]);
    const std::size_t mid = b + (e - b) / 2;
    T left = self(self, b, mid);
    T right = self(self, mid, e);
    return combine(std::move(left), std::move(right));
  };
  return fold(fold, 0, n);
}

}  // namespace tarvex::runtime
