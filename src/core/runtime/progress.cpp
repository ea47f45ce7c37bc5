/*
 * Formats monomial counts with metric-style suffixes and throttles progress ticks for a Bar. Ticks
 * pile up in pending_, and advance hands the pile to the bar only when 100 ms of the injected
 * clock have passed since the last hand-over, or when the one-time force flag is still set. close
 * passes on whatever remains.
 */
#include "core/runtime/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarvex::runtime {

// Example: 12,345,678 gives x = 12345.678, then one more division gives x = 12.345678 with i = 2,
// so one decimal and "12.3M". i stops at 11, so larger values keep growing under "Q+".
std::string monomial_text(unsigned __int128 monomials) {
  if (monomials < 1000) return std::to_string(static_cast<std::uint64_t>(monomials));
  static constexpr const char* kSuffix[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y", "R", "Q", "Q+"};
  double x = static_cast<double>(monomials) / 1000.0;
  int i = 1;
  while (x >= 1000.0 && i < 11) {
    x /= 1000.0;
    ++i;
  }
  char buf[64];
  const int decimals = x < 10.0 ? 2 : x < 100.0 ? 1 : 0;
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, x, kSuffix[i]);
  return buf;
}

std::uint64_t Progress::steady_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

Progress::Progress(std::unique_ptr<Bar> bar, std::uint64_t every, Clock clock)
    : bar_(std::move(bar)), clock_(clock), start_ns_(clock()), every_(std::max<std::uint64_t>(every, 1)) {}

std::uint64_t Progress::elapsed_ms() const noexcept {
  const std::uint64_t now = clock_();
  return now < start_ns_ ? 0 : (now - start_ns_) / 1000000;
}

void Progress::advance(std::uint64_t n, std::uint64_t terms, const unsigned __int128* monomials) noexcept {
  pending_.fetch_add(n, std::memory_order_relaxed);
  const std::uint64_t ms = elapsed_ms();
  const bool forced = force_refresh_.exchange(false, std::memory_order_relaxed);
  const std::uint64_t last = last_refresh_ms_.load(std::memory_order_relaxed);
  // A clock reading below the last refresh counts as no time passed, so the tick waits.
  if (!forced && (ms < last ? 0 : ms - last) < 100) return;
  last_refresh_ms_.store(ms, std::memory_order_relaxed);
  const std::uint64_t k = pending_.exchange(0, std::memory_order_relaxed);
  if (k == 0) return;
  if (monomials) {
    std::string mono;
    try {
      mono = monomial_text(*monomials);
    } catch (...) {
      pending_.fetch_add(k, std::memory_order_relaxed);  // out of memory: these ticks go at close
      return;
    }
    bar_->refresh(k, terms, &mono);
  } else {
    bar_->refresh(k, terms, nullptr);
  }
}

// This includes ticks held back by the 100 ms throttle.
void Progress::close() noexcept { bar_->close(pending_.exchange(0, std::memory_order_relaxed)); }

}  // namespace tarvex::runtime
