#pragma once
/// Short critical sections that a fork must not cut in half.
///
/// A forked child has only the thread that forked: a lock that any other thread held at that
/// moment would stay locked in the child for good. Code that takes such a lock (one the child may
/// take again) first enters a `NoForkSection`; a fork waits until every section has been left and
/// holds new ones off until the child is made, so the child finds those locks free (and what
/// they guard whole). A section is short, never forks, and neither calls into Python nor waits on
/// a pool's jobs.

#include <shared_mutex>

namespace tarvex::runtime {

/// Shared with every other section; exclusive against a fork in progress.
class NoForkSection {
 public:
  NoForkSection() noexcept;
  NoForkSection(const NoForkSection&) = delete;
  NoForkSection& operator=(const NoForkSection&) = delete;

 private:
  std::shared_lock<std::shared_mutex> hold_;
};

}  // namespace tarvex::runtime
