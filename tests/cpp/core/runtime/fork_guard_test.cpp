#include "core/runtime/fork_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "forked_child_test.h"

namespace tarvex::runtime {
namespace {

using namespace std::chrono_literals;

using test::succeeds_in_forked_child;

TEST(NoForkSection, AForkWaitsForSectionsSoTheChildFindsTheirLocksFree) {
  // When the holder has ended by the fork, ThreadSanitizer follows the child but sees neither
  // the lock renewed there nor the holder gone: it reports a read lock of a write-locked lock and
  // a leaked thread.
  if (test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not see the child's fork lock renewed";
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
