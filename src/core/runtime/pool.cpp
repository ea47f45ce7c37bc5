#include "core/runtime/pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "core/runtime/fork_guard.h"

namespace tarvex::runtime {
namespace detail {

/// How long an idle worker polls before it sleeps: long enough to bridge the phases a store
/// runs on the calling thread between two on the pool (and back-to-back calls), since a sleeping
/// worker costs the next phase a wake-up, far dearer on a virtual machine than on bare metal.
constexpr std::chrono::microseconds kSpin{1000};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// A short lock for one worker's broadcast queue: held for a push or a pop only.
class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) cpu_relax();
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

namespace {
/// Set by runner_done on a worker whose run job has counted itself out; cleared by serve.
thread_local bool tl_run_done = false;
}  // namespace

struct Slot {
  SpinLock own_lock;
  std::vector<Task> own;  // broadcast jobs addressed to this worker, oldest first
  std::atomic<std::size_t> own_size{0};  // own.size(), readable without the lock
  std::condition_variable cv;  // waited on with State::mu
  std::atomic<bool> sleeping{false};
  std::atomic<unsigned> running{0};  // jobs under way on this worker (nested while it waits)
  std::ptrdiff_t idle_pos = -1;  // position in State::idle while asleep (under mu)
};

/// What the workers share. Held by the pool and by every worker thread, so a worker never touches
/// freed memory even when the last handle to its pool is dropped by one of its own jobs.
///
/// Broadcast jobs go to per-worker queues and never touch `mu`; `mu` guards the shared queue,
/// the list of sleeping workers and the sleep itself. A worker polls briefly before it sleeps,
/// and wakers skip the lock for a worker that is not asleep (`sleeping`, checked in the same
/// sequentially consistent order on both sides, so no wake-up is lost).
struct State {
  explicit State(std::size_t n) : slots(new Slot[n]), n(n) { idle.reserve(n); }

  std::mutex mu;
  std::deque<Task> shared;
  std::atomic<std::size_t> shared_size{0};  // shared.size(), readable without the lock
  std::unique_ptr<Slot[]> slots;
  std::vector<std::size_t> idle;  // sleeping workers, under mu
  std::size_t n;
  std::atomic<bool> stop{false};
  /// The worker that started the latest job handed over by ThreadPool::run.
  std::atomic<std::size_t> last_runner{0};

  /// Queues t with worker i and wakes it if it sleeps; throws std::bad_alloc, nothing queued,
  /// when the queue cannot grow.
  void push_own(std::size_t i, const Task& t) {
    Slot& s = slots[i];
    {
      std::lock_guard g(s.own_lock);
      s.own.push_back(t);
      s.own_size.store(s.own.size(), std::memory_order_seq_cst);
    }
    wake(i);
  }
  bool pop_own(std::size_t i, Task& t) noexcept {
    Slot& s = slots[i];
    if (s.own_size.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard g(s.own_lock);
    if (s.own.empty()) return false;
    t = s.own.front();
    s.own.erase(s.own.begin());
    s.own_size.store(s.own.size(), std::memory_order_release);
    return true;
  }
  bool pop_shared(Task& t) noexcept {
    if (shared_size.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard g(mu);
    if (shared.empty()) return false;
    t = shared.front();
    shared.pop_front();
    shared_size.store(shared.size(), std::memory_order_release);
    return true;
  }

  // With mu held.
  void unmark_idle(std::size_t i) noexcept {
    const std::ptrdiff_t pos = slots[i].idle_pos;
    if (pos < 0) return;
    const std::size_t last = idle.back();
    idle[static_cast<std::size_t>(pos)] = last;
    slots[last].idle_pos = pos;
    idle.pop_back();
    slots[i].idle_pos = -1;
  }
  void wake_one_idle() noexcept {
    if (idle.empty()) return;
    const std::size_t w = idle.back();
    unmark_idle(w);
    slots[w].cv.notify_one();
  }

  /// Wakes worker i if it sleeps; call after publishing what it should see (seq_cst).
  void wake(std::size_t i) noexcept {
    if (!slots[i].sleeping.load(std::memory_order_seq_cst)) return;
    std::lock_guard g(mu);
    unmark_idle(i);
    slots[i].cv.notify_one();
  }

  /// Polls for work for worker i or for `until`, for a short while: engines issue their phases
  /// microseconds apart, far less than a sleep and wake-up costs.
  template <class Until>
  bool spin_for_work(std::size_t i, Until& until) noexcept {
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned k = 1;; ++k) {
      if (slots[i].own_size.load(std::memory_order_relaxed) != 0 || shared_size.load(std::memory_order_relaxed) != 0 ||
          until())
        return true;
      cpu_relax();
      if (k % 64 == 0) {
        if (std::chrono::steady_clock::now() - t0 > kSpin) return false;
        std::this_thread::yield();
      }
    }
  }

  template <class Until>
  void sleep(std::size_t i, Until& until) noexcept {
    Slot& s = slots[i];
    std::unique_lock lk(mu);
    s.sleeping.store(true, std::memory_order_seq_cst);
    s.idle_pos = static_cast<std::ptrdiff_t>(idle.size());
    idle.push_back(i);  // capacity reserved for every worker: never allocates
    if (!until() && s.own_size.load(std::memory_order_seq_cst) == 0 && shared.empty()) s.cv.wait(lk);
    unmark_idle(i);
    s.sleeping.store(false, std::memory_order_relaxed);
  }

  /// Runs jobs for worker i (its broadcast jobs first, then shared ones) until `until` holds.
  /// `until` reads atomics only.
  template <class Until>
  void serve(std::size_t i, Until until) noexcept {
    for (;;) {
      if (until()) {
        // A wake-up meant for a shared job may have landed here; hand it on.
        if (shared_size.load(std::memory_order_relaxed) != 0) {
          std::lock_guard g(mu);
          if (!shared.empty()) wake_one_idle();
        }
        return;
      }
      Task t;
      if (pop_own(i, t) || pop_shared(t)) {
        const CancelScope scope(t.token, nullptr);
        slots[i].running.fetch_add(1, std::memory_order_relaxed);
        t.exec(t.ctx, t.arg);
        // A run's job counts itself out before it wakes its caller (runner_done).
        if (!std::exchange(tl_run_done, false)) slots[i].running.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      if (spin_for_work(i, until)) continue;
      sleep(i, until);
    }
  }
};

namespace {
thread_local State* tl_state = nullptr;
thread_local ThreadPool* tl_pool = nullptr;
thread_local std::size_t tl_index = 0;
}  // namespace

void note_runner(State& st) noexcept { st.last_runner.store(tl_index, std::memory_order_relaxed); }

void runner_done(State& st) noexcept {
  // Before the caller wakes: a caller that queues its next job at once would otherwise often
  // find this worker still counted busy and hand the job to whichever worker is free.
  st.slots[tl_index].running.fetch_sub(1, std::memory_order_relaxed);
  tl_run_done = true;
}

Latch::Latch(std::size_t count) noexcept
    : count_(count), waiter_pool_(tl_state), waiter_index_(tl_index), signalled_(count == 0) {}

void Latch::count_down(std::size_t k) noexcept {
  if (k == 0) return;
  // Read before the decrement: once the count reaches zero the waiter may free this latch.
  State* const pool = waiter_pool_;
  const std::size_t index = waiter_index_;
  if (count_.fetch_sub(k, std::memory_order_seq_cst) != k) return;
  if (pool) {
    // The waiter is a worker of `pool`, alive while it waits.
    pool->wake(index);
  } else {
    std::lock_guard g(m_);
    signalled_ = true;
    cv_.notify_one();
  }
}

void Latch::wait() noexcept {
  if (State* st = waiter_pool_) {
    // The last count-down only touches the waiter's pool, which outlives this latch.
    st->serve(waiter_index_, [this] { return count_.load(std::memory_order_seq_cst) == 0; });
    return;
  }
  // Outside every pool: the flag, set under m_, says the last count-down is done with this latch.
  std::unique_lock lk(m_);
  if (current_cancel_token() == nullptr || !cancel_detail::tl_poller) {
    cv_.wait(lk, [this] { return signalled_; });
    return;
  }
  while (!cv_.wait_for(lk, std::chrono::nanoseconds(kPollIntervalNs), [this] { return signalled_; })) {
    lk.unlock();
    cancel_detail::poll_due();
    lk.lock();
  }
}

void FirstError::record(std::size_t index, std::exception_ptr e) noexcept {
  std::lock_guard g(m_);
  if (!err_ || index < index_) {
    err_ = std::move(e);
    index_ = index;
  }
}

void FirstError::rethrow_if_any() {
  if (err_) std::rethrow_exception(err_);
}

bool LoopControl::grab(std::size_t& begin, std::size_t& end) noexcept {
  std::size_t cur = next.load(std::memory_order_relaxed);
  for (;;) {
    if (cur >= n || stop.load(std::memory_order_relaxed)) return false;
    const std::size_t rest = n - cur;
    // Guided: big pieces first, shrinking towards min_len as the range drains.
    const std::size_t len = std::min(rest, std::max(min_len, rest / (2 * threads)));
    if (next.compare_exchange_weak(cur, cur + len, std::memory_order_relaxed)) {
      begin = cur;
      end = cur + len;
      return true;
    }
  }
}

namespace {
void worker_main(std::shared_ptr<State> st, ThreadPool* owner, std::size_t i) noexcept {
  tl_state = st.get();
  tl_pool = owner;
  tl_index = i;
  st->serve(i, [&] {
    return st->stop.load(std::memory_order_acquire) && st->slots[i].own_size.load(std::memory_order_relaxed) == 0 &&
           st->shared_size.load(std::memory_order_relaxed) == 0;
  });
}
}  // namespace

}  // namespace detail

using detail::State;
using detail::Task;

std::size_t ThreadPool::default_threads() noexcept {
  // The CPUs this process may run on (taskset, batch schedulers and containers narrow the mask),
  // not every CPU of the machine. The mask is asked for in a set large enough for any machine.
  for (std::size_t n_cpus = 1024; n_cpus <= (std::size_t{1} << 20); n_cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(n_cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(n_cpus);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (err != EINVAL) break;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t ThreadPool::resolve_threads(std::size_t requested) noexcept {
  const std::size_t n = requested == 0 ? default_threads() : requested;
  return std::min(n, kMaxThreads);
}

namespace {

/// Every pool of the process, for the fork handler. Never destroyed: it keeps what forked
/// children leave behind of their parent's pools.
struct Registry {
  /// Taken only inside a NoForkSection, so a child always finds it free and the list whole.
  std::mutex mu;
  std::vector<ThreadPool*> pools;
  /// The parent's workers as a child inherits them: threads that do not exist, and the queues and
  /// locks they may have held. Kept, never touched again, so nothing waits on or frees them.
  std::vector<std::shared_ptr<State>> left_states;
  std::vector<std::thread> left_threads;

  /// Keeps a pool's inherited workers here for good.
  void leave_behind(std::shared_ptr<State>& state, std::vector<std::thread>& threads) {
    left_states.reserve(left_states.size() + 1);
    left_threads.reserve(left_threads.size() + threads.size());
    left_states.push_back(std::move(state));
    for (auto& t : threads) left_threads.push_back(std::move(t));
    threads.clear();
  }
};

void orphan_in_child() noexcept { ThreadPool::orphan_all_after_fork(); }

Registry& registry() {
  static Registry* const r = [] {
    auto* fresh = new Registry;
    // A process that cannot register the handler would hang its forked children.
    if (::pthread_atfork(nullptr, nullptr, &orphan_in_child) != 0)
      throw RuntimeError("tarvex: cannot register the worker pool's fork handlers");
    return fresh;
  }();
  return *r;
}

/// Joins every started worker; the calling thread, if one of them, is detached instead.
void stop_workers(State& st, std::vector<std::thread>& threads) noexcept {
  {
    std::lock_guard g(st.mu);
    st.stop.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < st.n; ++i) st.slots[i].cv.notify_one();
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}
}  // namespace

ThreadPool::ThreadPool(std::size_t n_threads) : n_(resolve_threads(n_threads)), state_(std::make_shared<State>(n_)) {
  Registry& reg = registry();
  const NoForkSection no_fork;
  const std::lock_guard g(reg.mu);
  reg.pools.reserve(reg.pools.size() + 1);
  start_workers();
  reg.pools.push_back(this);
}

void ThreadPool::start_workers() {
  threads_.reserve(n_);
  try {
    for (std::size_t i = 0; i < n_; ++i) threads_.emplace_back(detail::worker_main, state_, this, i);
  } catch (const std::system_error& e) {
    stop_workers(*state_, threads_);
    threads_.clear();
    throw RuntimeError(os_error_message(e.code().value()));
  } catch (...) {
    stop_workers(*state_, threads_);
    threads_.clear();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  Registry& reg = registry();
  {
    const NoForkSection no_fork;
    const std::lock_guard g(reg.mu);
    reg.pools.erase(std::find(reg.pools.begin(), reg.pools.end(), this));
    if (orphaned_.load(std::memory_order_relaxed)) {
      // The workers are gone with the parent's process: nothing to stop or join.
      reg.leave_behind(state_, threads_);
      return;
    }
  }
  stop_workers(*state_, threads_);
}

void ThreadPool::orphan_all_after_fork() noexcept {
  // The child's only thread runs this; no thread was inside a NoForkSection at the fork.
  for (ThreadPool* p : registry().pools) p->orphaned_.store(true, std::memory_order_relaxed);
}

void ThreadPool::restart_after_fork() {
  Registry& reg = registry();
  const NoForkSection no_fork;
  const std::lock_guard g(reg.mu);
  if (!orphaned_.load(std::memory_order_relaxed)) return;  // another thread was first
  auto fresh = std::make_shared<State>(n_);
  reg.leave_behind(state_, threads_);
  state_ = std::move(fresh);
  start_workers();
  orphaned_.store(false, std::memory_order_release);
}

ThreadPool& ThreadPool::global() {
  // Never destroyed: its workers may still be parked when the process exits.
  static ThreadPool* const pool = new ThreadPool(0);
  return *pool;
}

ThreadPool* ThreadPool::current_worker_pool() noexcept { return detail::tl_pool; }

std::size_t ThreadPool::current_worker_index() noexcept { return detail::tl_state ? detail::tl_index : 0; }

ThreadPool& ThreadPool::current() {
  ThreadPool* p = detail::tl_pool;
  return p ? *p : global();
}

bool ThreadPool::owns_current_thread() const noexcept { return detail::tl_state == state_.get(); }

void ThreadPool::push_shared(const Task* tasks, std::size_t count) {
  std::lock_guard g(state_->mu);
  auto& q = state_->shared;
  const std::size_t before = q.size();
  try {
    q.insert(q.end(), tasks, tasks + count);
  } catch (...) {
    q.resize(before);
    throw;
  }
  CancelToken* const token = current_cancel_token();
  for (std::size_t k = before; k < q.size(); ++k) q[k].token = token;
  state_->shared_size.store(q.size(), std::memory_order_seq_cst);
  for (std::size_t k = 0; k < count && !state_->idle.empty(); ++k) state_->wake_one_idle();
}

void ThreadPool::push_run(const Task& task) {
  // Once queued, the job may drop the last handle to this pool: only the state is used after.
  const std::shared_ptr<State> st = state_;
  const std::size_t w = st->last_runner.load(std::memory_order_relaxed);
  // A busy worker would take the job up only inside a wait of its own, stalling what it waits for.
  if (st->slots[w].running.load(std::memory_order_relaxed) != 0) {
    push_shared(&task, 1);
    return;
  }
  st->push_own(w, Task{task.exec, task.ctx, task.arg, current_cancel_token()});
}

std::size_t ThreadPool::push_broadcast(void (*exec)(void*, std::size_t) noexcept, void* ctx, std::size_t skip,
                                       std::exception_ptr& failure) noexcept {
  std::size_t pushed = 0;
  CancelToken* const token = current_cancel_token();
  for (std::size_t i = 0; i < n_; ++i) {
    if (i == skip) continue;
    try {
      state_->push_own(i, Task{exec, ctx, i, token});
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    ++pushed;
  }
  return pushed;
}

std::size_t ThreadPool::push_helpers(void (*exec)(void*, std::size_t) noexcept, void* ctx, std::size_t me,
                                     std::size_t count) noexcept {
  CancelToken* const token = current_cancel_token();
  for (std::size_t k = 0; k < count; ++k) {
    try {
      state_->push_own((me + 1 + k) % n_, Task{exec, ctx, 0, token});
    } catch (...) {
      return k;
    }
  }
  return count;
}

std::size_t ThreadPool::cancel_helpers(void* ctx, std::size_t me, std::size_t count) noexcept {
  std::size_t removed = 0;
  for (std::size_t k = 0; k < count; ++k) {
    detail::Slot& s = state_->slots[(me + 1 + k) % n_];
    if (s.own_size.load(std::memory_order_acquire) == 0) continue;
    std::lock_guard g(s.own_lock);
    const auto end = std::remove_if(s.own.begin(), s.own.end(), [ctx](const Task& t) { return t.ctx == ctx; });
    removed += static_cast<std::size_t>(s.own.end() - end);
    s.own.erase(end, s.own.end());
    s.own_size.store(s.own.size(), std::memory_order_release);
  }
  return removed;
}

std::size_t ThreadPool::cancel_shared(void* ctx) noexcept {
  std::lock_guard g(state_->mu);
  auto& q = state_->shared;
  const std::size_t before = q.size();
  q.erase(std::remove_if(q.begin(), q.end(), [ctx](const Task& t) { return t.ctx == ctx; }), q.end());
  state_->shared_size.store(q.size(), std::memory_order_seq_cst);
  return before - q.size();
}

}  // namespace tarvex::runtime
