/// The stop switch's two private module functions, for the test suite: `_stop_at_safe_point`
/// arms it and `_safe_points` reads it. Neither is in `__all__`.

#include "core/runtime/stop_switch.h"
#include "ext/args.h"
#include "ext/stop_switch_py.h"
#include "ext/types.h"

namespace tarvex::ext {

namespace {

namespace stop_switch = runtime::stop_switch;

// signature() reads its argument names from the first line; the "--" line ends the signature part
// of the docstring.
constexpr char kStopAtSafePointDoc[] =
    "_stop_at_safe_point(n, signum=0)\n--\n\n"
    "For tests: counts the safe points of stoppable calls from now on and stops the call that "
    "reaches the n-th, as Ctrl-C would (n = 0 only counts; None turns the switch off). With a "
    "signal number, sends the process that signal there instead.";

constexpr char kSafePointsDoc[] =
    "_safe_points()\n--\n\n"
    "For tests: (safe points reached since the switch was armed, time.monotonic() of the moment "
    "it acted or None).";

// When n is not given, only disarming happens and signum is never read; otherwise n must convert
// to an unsigned 64-bit count, and signum goes through to_bounded with 64, defaulting to 0.
Ref stop_at_safe_point(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto [n, signum] = bind<signature(kStopAtSafePointDoc)>(args, nargsf, kwnames);
  if (!n.given()) {
    stop_switch::disarm();
    return none();
  }
  const std::uint64_t at = n.as(to_u64);
  const auto sig = static_cast<int>(signum.as_or([](PyObject* o) { return to_bounded(o, 64); }, 0));
  stop_switch::arm(at, sig);
  return none();
}

Ref safe_points(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
  no_args("_safe_points", nargsf, kwnames);
  const stop_switch::Reading r = stop_switch::read();
  Ref reached = from_u64(r.reached);
  // A negative acted_ns means the switch has not acted and maps to None; otherwise nanoseconds
  // become seconds, for example 2500000000 gives 2.5.
  Ref acted = r.acted_ns < 0 ? none() : from_f64(static_cast<double>(r.acted_ns) / 1e9);
  // PyTuple_Pack takes its own references, so the two Refs still drop theirs on return.
  return Ref::checked(PyTuple_Pack(2, reached.get(), acted.get()));
}

// CPython stops reading the table at the all-null entry, so it must stay last.
PyMethodDef g_defs[] = {
    {"_stop_at_safe_point", as_cfunction(TARVEX_FASTCALL(stop_at_safe_point)), METH_FASTCALL | METH_KEYWORDS,
     kStopAtSafePointDoc},
    {"_safe_points", as_cfunction(TARVEX_FASTCALL(safe_points)), METH_FASTCALL | METH_KEYWORDS, kSafePointsDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table is static, so the pointer stays valid for the whole process.
PyMethodDef* stop_switch_defs() { return g_defs; }

}  // namespace tarvex::ext
