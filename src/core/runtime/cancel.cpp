#include "core/runtime/cancel.h"

#include <chrono>

namespace tarvex::runtime {

namespace {

thread_local std::uint64_t tl_last_poll_ns = 0;

/// Asks the poller when the interval has passed since the last poll (or at once); cancels the
/// token on a stop.
void poll(bool at_once) noexcept {
  CancelToken* token = cancel_detail::tl_token;
  CancelPoller* poller = cancel_detail::tl_poller;
  if (token == nullptr || poller == nullptr || token->cancelled()) return;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  if (!at_once && now - tl_last_poll_ns < kPollIntervalNs) return;
  tl_last_poll_ns = now;
  if (poller->poll()) token->cancel();
}

}  // namespace

void cancel_detail::poll_due() noexcept { poll(false); }

bool cancel_requested_now() noexcept {
  CancelToken* token = cancel_detail::tl_token;
  if (token == nullptr) return false;
  if (cancel_detail::counting.load(std::memory_order_relaxed)) cancel_detail::count_safe_point(*token);
  poll(true);
  return token->cancelled();
}

}  // namespace tarvex::runtime
