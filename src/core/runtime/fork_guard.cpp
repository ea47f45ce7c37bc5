#include "core/runtime/fork_guard.h"

#include <pthread.h>

#include <new>

namespace tarvex::runtime {

namespace {

/// Never destroyed: sections may run while the process exits.
std::shared_mutex& fork_lock() noexcept {
  static std::shared_mutex* const m = [] {
    auto* fresh = new std::shared_mutex;
    const auto lock = [] { fork_lock().lock(); };
    const auto unlock = [] { fork_lock().unlock(); };
    // The child's thread is not the one that took the lock (a read-write lock knows its writer by
    // thread id): it starts from a fresh lock, which nobody holds there.
    const auto renew = [] { new (&fork_lock()) std::shared_mutex; };
    // Fails only when out of memory; forks then go on without waiting, as before.
    ::pthread_atfork(+lock, +unlock, +renew);
    return fresh;
  }();
  return *m;
}

}  // namespace

NoForkSection::NoForkSection() noexcept : hold_(fork_lock()) {}

}  // namespace tarvex::runtime
