#include "ext/interpreter_exit.h"

#include <chrono>
#include <thread>

#include "ext/py.h"

namespace tarvex::ext::exit_gate {

namespace {

/// Set on the thread that ran the exit hook: the interpreter finalizes on it.
thread_local bool tl_exit_thread = false;

/// How long the hook waits at most for other threads' calls to finish or park. Cancelled work
/// stops within a fraction of a second; only a Python callback that blocks for longer (say on
/// an event only the exiting thread would set) makes it wait this long.
constexpr auto kSettleLimit = std::chrono::seconds(10);

/// Every other thread's call has finished or parked, and no thread of ours holds or waits for
/// the lock through the gate. `calls` is read with the lock held.
bool settled() noexcept {
  return calls.load(std::memory_order_relaxed) == parked.load() && takers.load() == 0;
}

/// The exit hook (run by atexit, lock held).
PyObject* close_for_exit(PyObject*, PyObject*) noexcept {
  tl_exit_thread = true;
  closed.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef g_hook_def = {"_close_for_exit", &close_for_exit, METH_NOARGS, nullptr};

}  // namespace

void park() noexcept {
  parked.fetch_add(tl_depth);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool refuses_wait() noexcept { return closed.load() && !tl_exit_thread && tl_taken == 0; }

void enter_closed() noexcept {
  if (!refuses_wait()) return;
  PyEval_SaveThread();
  park();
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
  return Take::counted;
}

void end_take(Take t) noexcept {
  if (t == Take::refused) return;
  --tl_taken;
  if (t == Take::counted) takers.fetch_sub(1);
}

void install_hook() {
  Ref hook = Ref::checked(PyCFunction_New(&g_hook_def, nullptr));
  Ref atexit = Ref::checked(PyImport_ImportModule("atexit"));
  Ref done = Ref::checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

}  // namespace tarvex::ext::exit_gate
