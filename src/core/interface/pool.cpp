#include "core/interface/pool.h"

#include <unistd.h>

#include <deque>
#include <system_error>
#include <thread>

#include "core/errors.h"

namespace tarvex {
namespace pool_detail {

/// What the workers share. Held by the pool and by every worker thread, so a worker never touches
/// freed memory even when the last handle to its pool is dropped by one of its own jobs.
struct Slot {
  std::vector<Task> own;  // broadcast jobs addressed to this worker, oldest first
  std::condition_variable cv;
  std::ptrdiff_t idle_pos = -1;  // position in State::idle while asleep
};

struct State {
  explicit State(std::size_t n) : slots(new Slot[n]), n(n) { idle.reserve(n); }

  std::mutex mu;
  std::deque<Task> shared;
  std::unique_ptr<Slot[]> slots;
  std::vector<std::size_t> idle;  // sleeping workers (and waiting workers that may help)
  std::size_t n;
  bool stop = false;

  // All below: with mu held.
  bool pop_for(std::size_t i, Task& t) {
    auto& own = slots[i].own;
    if (!own.empty()) {
      t = own.front();
      own.erase(own.begin());
      return true;
    }
    if (!shared.empty()) {
      t = shared.front();
      shared.pop_front();
      return true;
    }
    return false;
  }
  void mark_idle(std::size_t i) {
    slots[i].idle_pos = static_cast<std::ptrdiff_t>(idle.size());
    idle.push_back(i);  // capacity reserved for every worker: never allocates
  }
  void unmark_idle(std::size_t i) {
    const std::ptrdiff_t pos = slots[i].idle_pos;
    if (pos < 0) return;
    const std::size_t last = idle.back();
    idle[static_cast<std::size_t>(pos)] = last;
    slots[last].idle_pos = pos;
    idle.pop_back();
    slots[i].idle_pos = -1;
  }
  void wake_one_idle() {
    if (idle.empty()) return;
    const std::size_t w = idle.back();
    unmark_idle(w);
    slots[w].cv.notify_one();
  }
  void wake(std::size_t i) {
    unmark_idle(i);
    slots[i].cv.notify_one();
  }

  /// Runs queued jobs until `until` holds (checked with mu held) or, for the worker loop, stop.
  template <class Until>
  void serve(std::size_t i, std::unique_lock<std::mutex>& lk, Until until) noexcept {
    for (;;) {
      if (until()) {
        // A wake-up meant for a shared job may have landed here; hand it on.
        if (!shared.empty()) wake_one_idle();
        return;
      }
      Task t;
      if (pop_for(i, t)) {
        lk.unlock();
        t.exec(t.ctx, t.arg);
        lk.lock();
        continue;
      }
      mark_idle(i);
      slots[i].cv.wait(lk);
      unmark_idle(i);
    }
  }
};

namespace {
thread_local State* tl_state = nullptr;
thread_local ThreadPool* tl_pool = nullptr;
thread_local std::size_t tl_index = 0;
}  // namespace

Latch::Latch(std::size_t count) noexcept
    : count_(count), waiter_pool_(tl_state), waiter_index_(tl_index), signalled_(count == 0) {}

void Latch::count_down(std::size_t k) noexcept {
  if (k == 0) return;
  // Read before the decrement: once the count reaches zero the waiter may free this latch.
  State* const pool = waiter_pool_;
  const std::size_t index = waiter_index_;
  if (count_.fetch_sub(k, std::memory_order_acq_rel) != k) return;
  if (pool) {
    // The waiter is a worker of `pool`, alive while it waits; it checks the count with mu held.
    std::lock_guard g(pool->mu);
    pool->wake(index);
  } else {
    std::lock_guard g(m_);
    signalled_ = true;
    cv_.notify_one();
  }
}

void Latch::wait() noexcept {
  if (State* st = waiter_pool_) {
    if (done()) return;  // the last count-down only touches the waiter's pool, which outlives us
    std::unique_lock lk(st->mu);
    st->serve(waiter_index_, lk, [this] { return done(); });
    return;
  }
  // Outside every pool: the flag, set under m_, says the last count-down is done with this latch.
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return signalled_; });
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
  std::unique_lock lk(st->mu);
  st->serve(i, lk, [&] { return st->stop && st->slots[i].own.empty() && st->shared.empty(); });
}
}  // namespace

}  // namespace pool_detail

using pool_detail::State;
using pool_detail::Task;

std::size_t ThreadPool::default_threads() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t ThreadPool::resolve_threads(std::size_t requested) noexcept {
  const std::size_t n = requested == 0 ? default_threads() : requested;
  return std::min(n, kMaxThreads);
}

namespace {
/// Joins every started worker; the calling thread, if one of them, is detached instead.
void stop_workers(State& st, std::vector<std::thread>& threads) noexcept {
  {
    std::lock_guard g(st.mu);
    st.stop = true;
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
  threads_.reserve(n_);
  try {
    for (std::size_t i = 0; i < n_; ++i) threads_.emplace_back(pool_detail::worker_main, state_, this, i);
  } catch (const std::system_error& e) {
    stop_workers(*state_, threads_);
    throw RuntimeError(os_error_message(e.code().value()));
  } catch (...) {
    stop_workers(*state_, threads_);
    throw;
  }
}

ThreadPool::~ThreadPool() { stop_workers(*state_, threads_); }

ThreadPool& ThreadPool::global() {
  // Never destroyed: its workers may still be parked when the process exits.
  static ThreadPool* const pool = new ThreadPool(0);
  return *pool;
}

ThreadPool* ThreadPool::current_worker_pool() noexcept { return pool_detail::tl_pool; }

std::size_t ThreadPool::current_worker_index() noexcept { return pool_detail::tl_state ? pool_detail::tl_index : 0; }

ThreadPool& ThreadPool::current() {
  ThreadPool* p = pool_detail::tl_pool;
  return p ? *p : global();
}

bool ThreadPool::owns_current_thread() const noexcept { return pool_detail::tl_state == state_.get(); }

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
  for (std::size_t k = 0; k < count && !state_->idle.empty(); ++k) state_->wake_one_idle();
}

void ThreadPool::push_broadcast(void (*exec)(void*, std::size_t) noexcept, void* ctx, std::size_t skip) {
  std::lock_guard g(state_->mu);
  std::size_t i = 0;
  try {
    for (; i < n_; ++i) {
      if (i == skip) continue;
      state_->slots[i].own.push_back(Task{exec, ctx, i});
    }
  } catch (...) {
    // Take back what was queued so no job outlives the caller's frame.
    for (std::size_t j = 0; j < i; ++j) {
      auto& own = state_->slots[j].own;
      if (j != skip && !own.empty() && own.back().ctx == ctx) own.pop_back();
    }
    throw;
  }
  for (std::size_t j = 0; j < n_; ++j)
    if (j != skip) state_->wake(j);
}

std::size_t ThreadPool::cancel_shared(void* ctx) noexcept {
  std::lock_guard g(state_->mu);
  auto& q = state_->shared;
  const std::size_t before = q.size();
  q.erase(std::remove_if(q.begin(), q.end(), [ctx](const Task& t) { return t.ctx == ctx; }), q.end());
  return before - q.size();
}

}  // namespace tarvex
