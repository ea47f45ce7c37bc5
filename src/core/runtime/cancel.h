#pragma once
/// Cancelling a call: the token a caller's thread and every pool job of its call can see, the
/// checks the engine makes at its safe points, and the poller that asks the caller's side
/// (Ctrl-C, for a Python call) whether to stop.
///
/// A token is installed on the calling thread for the call's lifetime; a pool job runs with the
/// token of the thread that queued it, so every phase of a run sees its caller's token without
/// being handed it. Checks are relaxed loads: a request is seen at the next check, never sooner.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace tarvex::runtime {

/// Thrown at a check once the call's token is cancelled. It leaves the engine the way any other
/// failure does (pool jobs capture it and the caller rethrows it); the binding that asked for
/// the cancellation turns it into the exception that caused it.
struct Cancelled {};

namespace cancel_detail {
/// Tokens alive in the process. A thread can hold a token only while it lives, so while there is
/// none, no thread is inside a call that can stop.
inline std::atomic<std::int64_t> live_tokens{0};
}  // namespace cancel_detail

/// One call's cancel flag.
class CancelToken {
 public:
  CancelToken() noexcept { cancel_detail::live_tokens.fetch_add(1, std::memory_order_relaxed); }
  ~CancelToken() { cancel_detail::live_tokens.fetch_sub(1, std::memory_order_relaxed); }
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

/// The caller's side, asked from its own thread while that thread waits on a pool or works
/// through a long loop of the call: true when the call is to stop. Never throws.
struct CancelPoller {
  virtual bool poll() noexcept = 0;

 protected:
  ~CancelPoller() = default;
};

/// How often a waiting or working caller's thread polls.
inline constexpr std::uint64_t kPollIntervalNs = 25'000'000;

namespace cancel_detail {
inline thread_local CancelToken* tl_token = nullptr;
inline thread_local CancelPoller* tl_poller = nullptr;
/// Polls when the interval has passed since the last poll; cancels the token on a stop.
void poll_due() noexcept;
/// Set while the stop switch (stop_switch.h) counts safe points.
inline std::atomic<bool> counting{false};
/// Counts a safe point of the call whose token is `token` for the stop switch.
void count_safe_point(CancelToken& token) noexcept;
}  // namespace cancel_detail

/// The token of the call the calling thread works for, or null.
inline CancelToken* current_cancel_token() noexcept { return cancel_detail::tl_token; }

/// Installs a token (and the poller of the thread that owns the call) on the calling thread for
/// its lifetime; the previous ones come back afterwards.
class CancelScope {
 public:
  CancelScope(CancelToken* token, CancelPoller* poller) noexcept
      : token_(cancel_detail::tl_token), poller_(cancel_detail::tl_poller) {
    cancel_detail::tl_token = token;
    cancel_detail::tl_poller = poller;
  }
  ~CancelScope() {
    cancel_detail::tl_token = token_;
    cancel_detail::tl_poller = poller_;
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* token_;
  CancelPoller* poller_;
};

/// Takes the calling thread out of its stop scope for its lifetime: what runs meanwhile belongs to
/// no call that can stop, unless it installs a scope of its own. While no call that can stop runs
/// in the process, it costs one read of a shared counter (it sits on every entry point).
class OutsideCancelScope {
 public:
  OutsideCancelScope() noexcept
      : token_(cancel_detail::live_tokens.load(std::memory_order_relaxed) == 0 ? nullptr : cancel_detail::tl_token) {
    if (token_ == nullptr) return;
    poller_ = cancel_detail::tl_poller;
    cancel_detail::tl_token = nullptr;
    cancel_detail::tl_poller = nullptr;
  }
  ~OutsideCancelScope() {
    if (token_ == nullptr) return;
    cancel_detail::tl_token = token_;
    cancel_detail::tl_poller = poller_;
  }
  OutsideCancelScope(const OutsideCancelScope&) = delete;
  OutsideCancelScope& operator=(const OutsideCancelScope&) = delete;

 private:
  CancelToken* token_;
  CancelPoller* poller_ = nullptr;
};

/// Whether the calling thread's call was cancelled; polls first on the caller's own thread
/// (at most once per interval).
inline bool cancel_requested() noexcept {
  CancelToken* t = cancel_detail::tl_token;
  if (t == nullptr) return false;
  if (cancel_detail::counting.load(std::memory_order_relaxed)) [[unlikely]] cancel_detail::count_safe_point(*t);
  if (cancel_detail::tl_poller != nullptr) cancel_detail::poll_due();
  return t->cancelled();
}

/// Whether the calling thread's call was cancelled, polling at once whatever the interval: a
/// system call a signal interrupted may be what the signal's handler is to stop.
bool cancel_requested_now() noexcept;

/// A safe point: throws Cancelled when the call was cancelled.
inline void checkpoint() {
  if (cancel_requested()) throw Cancelled{};
}

/// The same every `grain` iterations of a loop (i counts from 0; grain a power of two).
template <std::uint64_t Grain = 4096>
inline void checkpoint_every(std::uint64_t i) {
  static_assert((Grain & (Grain - 1)) == 0);
  if ((i & (Grain - 1)) == 0) checkpoint();
}

/// Bytes that sizing, growing or releasing a large vector handles between two safe points.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 24;
/// kPieceBytes in elements of T (at least one).
template <class T>
inline constexpr std::size_t kPieceElements = std::max<std::size_t>(kPieceBytes / sizeof(T), 1);

/// Resizes v to n elements (new ones value-initialised) a piece of `piece` at a time, with a safe
/// point between pieces: millions of elements are hundreds of MB to fault in and fill.
template <class V>
void resize_in_pieces(V& v, std::size_t n, std::size_t piece) {
  for (const std::size_t first = v.size(); v.size() < n;) {
    if (v.size() != first) checkpoint();
    v.resize(std::min(n, v.size() + piece));
  }
}

/// Grows v's capacity to n by moving its elements into a fresh buffer a piece of `piece` at a time,
/// with a safe point between pieces: doubling millions of elements copies hundreds of MB. A stop
/// (or a failed allocation) leaves v as it was.
template <class V>
void reserve_in_pieces(V& v, std::size_t n, std::size_t piece) {
  using T = typename V::value_type;
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
  if (n <= v.capacity()) return;
  V fresh;
  fresh.reserve(n);
  try {
    for (std::size_t at = 0; at < v.size(); at += piece) {
      if (at != 0) checkpoint();
      const auto first = v.begin() + static_cast<std::ptrdiff_t>(at);
      const auto last = v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), at + piece));
      fresh.insert(fresh.end(), std::make_move_iterator(first), std::make_move_iterator(last));
    }
  } catch (...) {
    // A trivially copyable element is still in v; any other goes back.
    if constexpr (!std::is_trivially_copyable_v<T>) std::move(fresh.begin(), fresh.end(), v.begin());
    throw;
  }
  v.swap(fresh);
}

/// Empties v and frees its buffer, destroying its elements from the back a piece of `piece` at a
/// time with a safe point between pieces: millions of elements are hundreds of MB to walk. A stop
/// leaves v holding the elements not yet destroyed.
template <class V>
void release_in_pieces(V& v, std::size_t piece) {
  if constexpr (!std::is_trivially_destructible_v<typename V::value_type>) {
    for (const std::size_t first = v.size(); !v.empty();) {
      if (v.size() != first) checkpoint();
      v.erase(v.end() - static_cast<std::ptrdiff_t>(std::min(v.size(), piece)), v.end());
    }
  }
  V().swap(v);
}

/// A safe point once every `Grain` units of work, for loops whose steps differ widely in cost
/// (a graph walk whose nodes carry lists of any length): each step adds what it cost.
template <std::uint64_t Grain>
class WorkCheck {
 public:
  void add(std::uint64_t units) {
    if (units < left_) {
      left_ -= units;
      return;
    }
    left_ = Grain;
    checkpoint();
  }

 private:
  std::uint64_t left_ = Grain;
};

}  // namespace tarvex::runtime
