#include "ext/interpreter_exit.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "ext/py.h"

namespace tarvex::ext::exit_gate {

namespace {

/// Set on the thread that ran the exit hook: the interpreter finalizes on it.
thread_local bool tl_exit_thread = false;
/// How deep the calling thread is inside locks it took through `begin_take`, and how many of
/// those it counts in `takers`.
thread_local std::int32_t tl_taken = 0;
thread_local std::int32_t tl_counted = 0;
/// The calling thread's callbacks running (its share of `callbacks`), and of its counted takes
/// the ones they took out of `takers`.
thread_local std::int32_t tl_callbacks = 0;
thread_local std::int32_t tl_in_callback = 0;

constexpr const char* kSentinelName = "tarvex exit gate";

/// Every other thread's call has finished or parked, and no thread of ours holds or waits for
/// the lock through the gate. Read with the lock held.
bool settled() noexcept {
  return calls.load(std::memory_order_relaxed) == parked.load() && takers.load() == 0 && callbacks.load() == 0;
}

/// Whether the exit may go on without the threads that are still inside callbacks: the wait for
/// them is over, and no other thread of ours is between asking for the lock and giving it back
/// (such a thread gets it within a millisecond and gives it back within a poll). Read with the
/// lock held.
bool only_callbacks_left(std::chrono::steady_clock::time_point until) noexcept {
  return callbacks.load() > 0 && takers.load() == 0 && std::chrono::steady_clock::now() >= until;
}

/// Closes the gate and waits, letting go of the lock, until the other threads have settled.
/// Cancelled work stops within a poll, and finalization must not start while a thread is inside
/// our frames outside a callback, so that wait has no time limit. A Python callback may never
/// return: it is waited for `kCallbackWaitMs`, and then left behind (see `call_python`).
void close_and_settle() noexcept {
  tl_exit_thread = true;
  gate.store(kClosed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbackWaitMs);
  while (!settled()) {
    if (only_callbacks_left(until)) {
      left_behind.store(true);
      return;
    }
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
}

void on_sentinel_release(PyObject* sentinel) noexcept;

/// Called by atexit with the sentinel; the work is done when atexit lets go of it.
PyObject* keep_sentinel(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

PyMethodDef g_hook_def = {"_tarvex_exit_gate", &keep_sentinel, METH_O, nullptr};

/// Registers the function and its sentinel with atexit; throws ErrorAlreadySet on failure.
void register_hook() {
  Ref sentinel = Ref::checked(PyCapsule_New(&g_hook_def, kSentinelName, nullptr));
  Ref hook = Ref::checked(PyCFunction_New(&g_hook_def, nullptr));
  Ref atexit = Ref::checked(PyImport_ImportModule("atexit"));
  Ref done = Ref::checked(PyObject_CallMethod(atexit.get(), "register", "OO", hook.get(), sentinel.get()));
  // Only a registered sentinel's release means anything.
  check_status(PyCapsule_SetDestructor(sentinel.get(), &on_sentinel_release));
}

/// Whether the exit functions run because the interpreter exits, not because a program ran
/// them itself (or cleared them): the interpreter runs them at its exit on the main thread with
/// no Python code on the stack, a program runs them from its own code (or as the target of a
/// thread it starts, a thread with no Python code on its stack either).
bool interpreter_exiting() noexcept {
  if (!_PyOS_IsMainThread()) return false;
  PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
  Py_XDECREF(frame);
  return frame == nullptr;
}

/// Registers the hook again after atexit let go of it in a program that goes on; the gate is
/// open meanwhile (a failure leaves that to the next entry point).
void register_again() noexcept {
  if (gate.load() != kUnregistered) return;
  PyObject* pending = PyErr_GetRaisedException();
  gate.store(kOpen);  // before any Python code runs, which may itself enter a call
  try {
    register_hook();
  } catch (const ErrorAlreadySet&) {
    gate.store(kUnregistered);
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

/// The hook: atexit lets go of the sentinel after calling every exit function. In a program
/// that goes on, the hook is registered again from the main thread's next stretch of Python
/// code: registering it at once would put it in the list atexit is clearing.
void on_sentinel_release(PyObject*) noexcept {
  if (gate.load() == kClosed) return;
  gate.store(kUnregistered);
  if (interpreter_exiting()) {
    close_and_settle();
    return;
  }
  Py_AddPendingCall(
      [](void*) noexcept -> int {
        register_again();
        return 0;
      },
      nullptr);
}

/// A forked child has only the forking thread: the counts keep its share alone.
void reset_in_child() noexcept {
  calls.store(tl_depth, std::memory_order_relaxed);
  parked.store(0);
  takers.store(tl_counted - tl_in_callback);
  callbacks.store(tl_callbacks);
}

}  // namespace

void park() noexcept {
  parked.fetch_add(tl_depth);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::int64_t enter_callback() noexcept {
  // A callback is a way back to Python code: on a closed gate the thread parks here unless an
  // exception applies (none does once the exit went on without the threads inside callbacks).
  if (gate.load(std::memory_order_relaxed) == kClosed) [[unlikely]]
    park_if_exiting();
  // The thread's counted takes are the callback's while it runs: the hook tells them apart.
  const std::int32_t moved = tl_counted - tl_in_callback;
  tl_in_callback += moved;
  ++tl_callbacks;
  takers.fetch_sub(moved);
  callbacks.fetch_add(1);
  return moved;
}

void leave_callback(std::int64_t entered) noexcept {
  callbacks.fetch_sub(1);
  takers.fetch_add(entered);
  --tl_callbacks;
  tl_in_callback -= static_cast<std::int32_t>(entered);
  // Back after the exit went on: the interpreter is about to finalize (or finalizes on this
  // thread's own behalf, for the exit thread, which goes on).
  if (left_behind.load() && !tl_exit_thread) [[unlikely]] {
    PyEval_SaveThread();
    park();
  }
}

bool refuses_wait() noexcept {
  if (gate.load() != kClosed || tl_exit_thread) return false;
  // A thread inside one of our calls into Python may take the lock for its callback's work
  // while the exit waits for it; once the exit went on without it, never again: the
  // interpreter may be finalizing, and would end the thread inside our frames.
  return tl_taken == 0 || left_behind.load();
}

void park_if_exiting() noexcept {
  if (!refuses_wait()) return;
  PyEval_SaveThread();
  park();
}

void enter_unusual() noexcept {
  if (gate.load() == kUnregistered) {
    register_again();
    return;
  }
  park_if_exiting();
}

Take begin_take() noexcept {
  if (_PyThreadState_UncheckedGet() != nullptr) {
    ++tl_taken;
    return Take::already_held;
  }
  // Counted before the gate is read; the hook closes it before it reads the count.
  takers.fetch_add(1);
  if (refuses_wait()) {
    takers.fetch_sub(1);
    return Take::refused;
  }
  ++tl_taken;
  ++tl_counted;
  return Take::counted;
}

void end_take(Take t) noexcept {
  if (t == Take::refused) return;
  --tl_taken;
  if (t != Take::counted) return;
  --tl_counted;
  takers.fetch_sub(1);
}

void install_hook() {
  register_hook();
  static const bool forks_reset = [] { return pthread_atfork(nullptr, nullptr, &reset_in_child) == 0; }();
  if (!forks_reset) throw_error(PyExc_RuntimeError, "tarvex: cannot register the fork handler");
}

}  // namespace tarvex::ext::exit_gate
