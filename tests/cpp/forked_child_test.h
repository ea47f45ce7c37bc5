#pragma once
/// Running a check in a forked child, for the tests of what a child inherits.

#include <sys/wait.h>
#include <unistd.h>

namespace tarvex::test {

#if defined(__SANITIZE_THREAD__)
#define TARVEX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVEX_TEST_TSAN 1
#endif
#endif

/// ThreadSanitizer does not follow every forked child (some fork tests skip under it).
#ifdef TARVEX_TEST_TSAN
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#undef TARVEX_TEST_TSAN

/// Runs `child` in a forked child (killed after 20 s, so a hang fails instead of stalling the
/// suite); true when it returned true there.
template <class F>
bool succeeds_in_forked_child(F&& child) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::alarm(20);
    ::_exit(child() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tarvex::test
