/*
 * Backs the stop switch with process-wide atomics: arm resets them, each safe point bumps the
 * shared count and, at the armed count, stamps the monotonic time and either signals the process
 * or cancels the token; read returns the count and stamp.
 */
#include "core/runtime/stop_switch.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/runtime/cancel.h"

namespace tarvex::runtime {

namespace {

std::atomic<std::uint64_t> g_reached{0};
std::atomic<std::uint64_t> g_act_at{0};
std::atomic<int> g_signum{0};
std::atomic<std::int64_t> g_acted_ns{-1};

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void cancel_detail::count_safe_point(CancelToken& token) noexcept {
  const std::uint64_t k = g_reached.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Counts start at 1, so arming with 0 never acts; since fetch_add gives each caller a distinct
  // k, only one caller can match.
  if (k != g_act_at.load(std::memory_order_acquire)) return;
  g_acted_ns.store(monotonic_ns(), std::memory_order_release);
  if (const int signum = g_signum.load(std::memory_order_acquire)) {
    ::kill(::getpid(), signum);
  } else {
    token.cancel();
  }
}

void stop_switch::arm(std::uint64_t n, int signum) noexcept {
  // Counting goes off before the fields reset and back on only after them.
  cancel_detail::counting.store(false, std::memory_order_seq_cst);
  g_act_at.store(n, std::memory_order_seq_cst);
  g_signum.store(signum, std::memory_order_seq_cst);
  g_acted_ns.store(-1, std::memory_order_seq_cst);
  g_reached.store(0, std::memory_order_seq_cst);
  cancel_detail::counting.store(true, std::memory_order_seq_cst);
}

void stop_switch::disarm() noexcept { cancel_detail::counting.store(false, std::memory_order_seq_cst); }

stop_switch::Reading stop_switch::read() noexcept {
  return Reading{g_reached.load(std::memory_order_acquire), g_acted_ns.load(std::memory_order_acquire)};
}

}  // namespace tarvex::runtime
