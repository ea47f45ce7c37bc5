#pragma once
/// A stop at a chosen safe point, for tests. Ctrl-C lands wherever a call happens to be when the
/// signal comes, so a test that sends one at a time can miss the very step it means to reach;
/// the switch counts the safe points reached instead (the checks of calls that can stop, not
/// their polls, which come by time) and acts at the n-th: it cancels that call's token, as
/// Ctrl-C does, or sends the process a signal, which the call then meets like a real one.
///
/// Safe points are counted in every thread of every call that can stop: a test that wants the
/// same count on every run uses one worker.

#include <cstdint>

namespace tarvex::runtime::stop_switch {

/// Counts the safe points reached from now on, from zero. The n-th (n > 0) cancels the call it
/// belongs to, or, with signum != 0, sends the process that signal; n = 0 only counts.
void arm(std::uint64_t n, int signum) noexcept;
/// Stops counting; what was counted stays readable.
void disarm() noexcept;

struct Reading {
  /// Safe points reached since the last arm.
  std::uint64_t reached = 0;
  /// When the switch acted, in nanoseconds of the monotonic clock; -1 while it has not.
  std::int64_t acted_ns = -1;
};
Reading read() noexcept;

}  // namespace tarvex::runtime::stop_switch
