#pragma once
/// Freeing the expressions of a build that stopped early, off the caller's path.

#include <thread>
#include <utility>

namespace tarvex::surrogate {

/// Destroys `held` (a store, or a batch of expressions, that a stopped build leaves) on a thread
/// of its own: a graph of millions of nodes takes seconds to free, and a cancelled call is to
/// return promptly. When no thread can be started it is destroyed here.
template <class T>
void release_later(T&& held) noexcept {
  try {
    std::thread([h = std::move(held)] { (void)h; }).detach();
  } catch (...) {
  }
}

}  // namespace tarvex::surrogate
