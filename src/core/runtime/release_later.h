#pragma once
/// Freeing what a stopped call leaves, off the caller's path.

#include <thread>
#include <utility>

namespace tarvex::runtime {

/// Destroys `held` (a store, a batch of expressions or a partly loaded sum that a stopped call
/// leaves) on a thread of its own: structures of millions of entries take a large part of a
/// second to free, and a cancelled call is to return promptly. When no thread can be started it
/// is destroyed here.
template <class T>
void release_later(T&& held) noexcept {
  try {
    std::thread([h = std::move(held)] { (void)h; }).detach();
  } catch (...) {
  }
}

}  // namespace tarvex::runtime
