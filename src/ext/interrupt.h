#pragma once
/// Ctrl-C for long calls. While a call runs, the thread that made it polls the interpreter's
/// pending signals every few tens of milliseconds: while it waits on a pool (with the lock
/// released, it takes the lock briefly for the poll) and at the checks of loops it runs itself.
/// When a signal handler raises, the call's cancel token is set; the engine stops at its next
/// safe point, and once the call has unwound the handler's exception (KeyboardInterrupt) is
/// raised in its place.

#include <type_traits>

#include "core/runtime/cancel.h"
#include "ext/py.h"

namespace tarvex::ext {

/// One call's cancel token and signal poller, installed on the calling thread for its lifetime.
/// Made and destroyed with the interpreter lock held.
class Interruption final : public runtime::CancelPoller {
 public:
  Interruption() noexcept : scope_(&token_, this) {}
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  /// Raises what a signal handler raised during the call, if anything (ErrorAlreadySet).
  void raise_if_interrupted();

  bool poll() noexcept override;

 private:
  runtime::CancelToken token_;
  runtime::CancelScope scope_;
  PyObject* raised_ = nullptr;  // owned
};

/// Runs f (which may release the lock) so that Ctrl-C ends it: a signal handler's exception,
/// once one has been raised during the call, is what the call raises, whether f then stopped
/// at a check, failed otherwise or completed.
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
  Interruption call;
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      call.raise_if_interrupted();
    } else {
      auto result = f();
      call.raise_if_interrupted();
      return result;
    }
  } catch (...) {
    call.raise_if_interrupted();
    throw;
  }
}

}  // namespace tarvex::ext
