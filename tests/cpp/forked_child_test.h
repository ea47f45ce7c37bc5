#pragma once
/// Running a check in a forked child, for the tests of what a child inherits.

#include <sys/wait.h>
#include <unistd.h>

namespace tarvex::test {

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
