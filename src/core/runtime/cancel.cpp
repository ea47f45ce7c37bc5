#include "core/runtime/cancel.h"

#include <chrono>

namespace tarvex::runtime::cancel_detail {

namespace {
thread_local std::uint64_t tl_last_poll_ns = 0;
}  // namespace

void poll_due() noexcept {
  CancelToken* token = tl_token;
  CancelPoller* poller = tl_poller;
  if (token == nullptr || poller == nullptr || token->cancelled()) return;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  if (now - tl_last_poll_ns < kPollIntervalNs) return;
  tl_last_poll_ns = now;
  if (poller->poll()) token->cancel();
}

}  // namespace tarvex::runtime::cancel_detail
