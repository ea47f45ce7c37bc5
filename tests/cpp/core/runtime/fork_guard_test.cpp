#include "core/runtime/fork_guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tarvex::runtime {
namespace {

using namespace std::chrono_literals;

/// Runs `child` in a forked child (killed after 20 s); true when it returned true there.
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

TEST(NoForkSection, AForkWaitsForSectionsSoTheChildFindsTheirLocksFree) {
  std::mutex guarded;  // a lock taken only inside sections
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  std::thread holder([&] {
    const NoForkSection section;
    const std::lock_guard lock(guarded);
    inside = true;
    std::this_thread::sleep_for(200ms);
    left = true;
  });
  while (!inside.load()) std::this_thread::sleep_for(1ms);
  const bool ok = succeeds_in_forked_child([&] {
    {
      const NoForkSection section;
      if (!guarded.try_lock()) return false;
      guarded.unlock();
    }
    // Sections and forks go on in the child, and in its own child.
    return succeeds_in_forked_child([] { return NoForkSection(), true; });
  });
  EXPECT_TRUE(left.load());  // the fork came only after the section was left
  holder.join();
  EXPECT_TRUE(ok);
  const NoForkSection after;  // and in the parent
}

}  // namespace
}  // namespace tarvex::runtime
