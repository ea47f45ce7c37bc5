#pragma once
/// Leaving the interpreter while calls run.
///
/// Once the interpreter finalizes, any other thread that asks for its lock is ended by the
/// interpreter with a forced unwind. That unwind cannot cross a noexcept frame, a pool's wait or
/// a destructor that touches Python objects, so it must never start inside our frames. An exit
/// hook closes a gate after the last atexit function has run and before the interpreter
/// finalizes: from then on, a thread that would have to wait for the lock to go back to Python
/// code parks for good instead (the process ends around it, as it ends a daemon thread), and a
/// thread of ours that asks for the lock for a moment (a poll for Ctrl-C, a Python noise model,
/// a progress bar) is refused it. The hook then lets go of the lock until every call of another
/// thread has finished or parked, and no thread of ours still holds or waits for the lock: a
/// refused poll cancels its call, a cancelled run stops calling Python code at its next term,
/// and a loop of calls into Python on a calling thread parks between two of them.
///
/// A Python callback (a noise model, a truncation policy, a progress bar) is the one thing the
/// hook cannot make stop: it may wait on an event or a lock that nothing will ever release. Such
/// calls go through `ext::call_python`, and the hook waits for them only `kCallbackWait`; then,
/// once no thread of ours is between asking for the lock and giving it back outside a callback,
/// it lets the exit go on without them, as the interpreter goes on without a daemon thread. A
/// thread it went on without never takes the lock through our code again, whatever its
/// callback does next (a callback may make calls of its own, a run in which it takes the lock
/// to poll and to come back): every place where our code would take the lock (an entry point,
/// the way back from a stretch without it, a short take, a new callback) refuses it, and the
/// thread parks there. When the callback itself returns, the thread parks as it leaves
/// `call_python` if it got the lock back before the interpreter finalizes; if it asks for the
/// lock later, the forced unwind is stopped where our code called Python, and the thread parks
/// there. The conversion of a callback's result and its drop run user code too (`__float__`,
/// `__index__`, `__del__`) and are part of the callback. What such a thread was doing stays as
/// it was: nothing of ours is freed under it. No call into Python is made from inside a C++
/// exception handler: a forced unwind that meets a handled exception ends the process.
///
/// The hook is the release of an argument that atexit holds for a function of ours: atexit lets
/// go of its functions' arguments only after it has called every function, so atexit functions
/// registered before the module was imported, which run after ours, still find every thread
/// working. A program that runs or clears the exit functions itself releases it too; the hook
/// then sees that the interpreter is not exiting and has itself registered again.
///
/// On a closed gate an entry point parks its thread, and so does a thread on its way back from
/// a stretch without the lock, but for two: the thread that ran the hook (it finalizes the
/// interpreter), and, until the exit goes on without it, a thread that took the lock for one of
/// our calls into Python (a pool worker in a noise model's callback), whose way back to Python
/// is that callback's own return. The same two, and any thread that already holds the lock (it
/// waits for nothing), are never refused the lock.

#include <atomic>
#include <cstdint>

namespace tarvex::ext::exit_gate {

/// The gate's state: open (the hook registered), open with the hook to register again, closed.
enum Gate : std::uint8_t { kOpen, kUnregistered, kClosed };
/// Changed only with the lock held; kClosed is never left.
inline std::atomic<std::uint8_t> gate{kOpen};
/// Entry points running, nested ones included. Changed only with the lock held.
inline std::atomic<std::int64_t> calls{0};
/// Of those, the ones on threads parked for good.
inline std::atomic<std::int64_t> parked{0};
/// Threads of ours between asking for the lock and giving it back, or (on the way back from a
/// released stretch) having it again.
inline std::atomic<std::int64_t> takers{0};

/// Threads inside a Python callback (`ext::call_python`). Changed only with the lock held.
inline std::atomic<std::int64_t> callbacks{0};
/// Set once the exit went on without the threads still inside callbacks.
inline std::atomic<bool> left_behind{false};
/// How long the exit waits for Python callbacks before it goes on without them.
inline constexpr std::int64_t kCallbackWaitMs = 500;

/// The calling thread's entry points running (its share of `calls`).
inline thread_local std::int32_t tl_depth = 0;

/// Parks the calling thread for good (it holds no lock); its entry points count as parked.
[[noreturn]] void park() noexcept;
/// Whether the gate keeps the calling thread from waiting for the lock: closed, and none of the
/// exceptions above applies (the caller knows whether it holds the lock).
bool refuses_wait() noexcept;
/// Called with the lock held between two calls into Python code of a loop: once the gate is
/// closed, the thread parks (letting go of the lock) unless an exception applies, so the exit
/// waits for one call of the loop, not for all of them.
void park_if_exiting() noexcept;
/// Between two calls into Python of a loop (the lock held): parks the thread once the
/// interpreter exits; one load while it runs.
inline void between_callbacks() noexcept {
  if (gate.load(std::memory_order_relaxed) == kClosed) [[unlikely]]
    park_if_exiting();
}
/// An entry point that finds the gate not open: registers the hook again (when that could not
/// be done before), or on a closed gate parks the thread (letting go of the lock first) unless
/// an exception applies, in which case the call runs as usual.
void enter_unusual() noexcept;

/// How a thread came to hold the lock through `begin_take`.
enum class Take : std::uint8_t { refused, already_held, counted };

/// Asks to take the lock: already_held when the thread holds it; refused when the gate keeps
/// this thread from waiting for it; else counted, and the caller takes the lock. Not refused:
/// pair with end_take once the lock is given back (or, for a stretch that released it, once it
/// is held again).
Take begin_take() noexcept;
void end_take(Take t) noexcept;

/// Around one call into Python code that a user wrote, with the lock held (`ext::call_python`).
/// enter parks the thread (letting go of the lock) on a closed gate unless an exception applies,
/// and returns what leave is given; leave parks it when the exit went on without it meanwhile.
std::int64_t enter_callback() noexcept;
void leave_callback(std::int64_t entered) noexcept;

/// Counts one entry point for its lifetime; made on entry, with the lock held.
class CallScope {
 public:
  CallScope() noexcept : depth_(&tl_depth) {
    if (gate.load(std::memory_order_acquire) != kOpen) [[unlikely]]
      enter_unusual();
    ++*depth_;
    calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  ~CallScope() {
    --*depth_;
    calls.store(calls.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  /// The thread's counter, looked up once: the lookup is a call in a shared library.
  std::int32_t* depth_;
};

/// Registers the exit hook with the interpreter's atexit module (module init, lock held), and
/// the reset of the counts in a forked child; throws ErrorAlreadySet on failure.
void install_hook();

}  // namespace tarvex::ext::exit_gate
