"""The interpreter exits while another of its threads is inside a long call: the process ends as
it would without the module, with the script's exit status and nothing on stderr.

Each case runs a script in a child process: a daemon thread starts a call that takes seconds,
the main thread waits until the call is under way and then ends the script. The call must still
be running at that point (the script checks), so the exit meets it in the middle.
"""

import os
import sys
import time

import pytest

from conftest import run_child

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import sys, threading, time
import numpy as np
sys.path.insert(0, {here!r})
from tarvex import *
from test_interrupt import all_z, kicked_ising, pauli_random_circuit as random_circuit

OBS = PauliTermSum({{PauliString(0, 1 << 5, 30): 1.0, PauliString(1 << 7, 1 << 7, 30): 0.5}})
under_way = threading.Event()
"""

# Each case defines work(), which sets under_way once the long part of its call has begun.
CASES = {
    "run, one worker": """
def work():
    under_way.set()
    PauliPropagator(truncation=CoefficientTruncator(1e-5), n_threads=1).expectation_value(OBS, random_circuit(30, 600))
""",
    "run, several workers": """
def work():
    under_way.set()
    PauliPropagator(truncation=CoefficientTruncator(1e-5), n_threads=4).expectation_value(OBS, random_circuit(30, 600))
""",
    # The pool's workers call the model with the lock taken from the interpreter.
    "Python noise model, per term": """
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        under_way.set()
        return 0.999
def work():
    PauliPropagator(truncation=CoefficientTruncator(1e-4), n_threads=4, noise=Noise()).expectation_value(OBS, random_circuit(30, 600))
""",
    # One partition, so one pass over every term holds the lock: the cancelled run must stop
    # calling the model at once, not at the end of the pass.
    "Python noise model, per term, one worker": """
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        under_way.set()
        end = time.perf_counter() + 50e-6
        while time.perf_counter() < end:
            pass
        return 0.999
def work():
    PauliPropagator(truncation=CoefficientTruncator(1e-4), n_threads=1, noise=Noise()).expectation_value(OBS, random_circuit(30, 600))
""",
    # The calling thread is inside Python code that the run called before its first gate.
    "Python noise model, read before the run": """
class Noise(GateNoiseModel):
    def damping_factor(self, weight, layer):
        under_way.set()
        time.sleep(0.02)
        return 0.999
def work():
    PauliPropagator(truncation=CoefficientTruncator(1e-5), n_threads=4, noise=Noise()).expectation_value(OBS, random_circuit(30, 600))
""",
    "surrogate build": """
def work():
    under_way.set()
    PauliSurrogatePropagator(n_threads=4).build(all_z(20), kicked_ising(20, 7))
""",
    "batch evaluation": """
model = PauliSurrogatePropagator(n_threads=4).build(all_z(12), kicked_ising(12, 5))
sets = np.random.default_rng(1).uniform(-3, 3, (400000, 10)).tolist()
def work():
    under_way.set()
    model.evaluate_batch(sets)
""",
    # Calls keep starting after the exit began: each later one must not run.
    "short runs in a loop": """
def work():
    circuit = random_circuit(30, 40, seed=3)
    while True:
        PauliPropagator(truncation=CoefficientTruncator(1e-3), n_threads=2).expectation_value(OBS, circuit)
        under_way.set()
""",
}

EPILOGUE = """
def body():
    work()
    print("finished", flush=True)
threading.Thread(target=body, daemon=True).start()
assert under_way.wait(60)
time.sleep(0.2)
print("exiting at", time.monotonic(), flush=True)
"""


def exit_delay(stdout):
    """Seconds from the script's last line to the end of its process (the clock is system-wide)."""
    (line,) = [line for line in stdout.splitlines() if line.startswith("exiting at ")]
    return time.monotonic() - float(line.split()[-1])


@pytest.mark.parametrize("case", list(CASES))
def test_exit_while_a_thread_is_inside_a_call(case):
    script = PRELUDE.format(here=HERE) + CASES[case] + EPILOGUE
    for _ in range(3):
        done = run_child([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")
        assert "finished" not in done.stdout, "the call ended before the exit: make it longer"
        # The call stops within one callback of the exit; seconds would mean a pass ran to its end.
        assert exit_delay(done.stdout) < 3


# Where a callback of the user's runs during a call: `callback()` is its body, `work()` the call.
CALLBACKS = {
    # The calling thread reads the model before the run.
    "noise model, per weight": """
class Noise(GateNoiseModel):
    def damping_factor(self, weight, layer):
        return callback()
def work():
    PauliPropagator(n_threads=2, noise=Noise()).expectation_value(OBS, random_circuit(30, 60))
""",
    # A pool worker calls it, with the lock taken from the interpreter.
    "noise model, per term": """
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        return callback()
def work():
    PauliPropagator(n_threads=2, noise=Noise()).expectation_value(OBS, random_circuit(30, 60))
""",
    "truncation policy": """
class Policy:
    def should_truncate(self, weight, magnitude):
        return callback() < 0
def work():
    OBS.copy().truncate(Policy())
""",
    # The bar the run draws: a stand-in for tqdm's, whose every update is the callback.
    "progress bar": """
import types
from conftest import FakeBar
class Bar(FakeBar):
    def update(self, n):
        callback()
sys.modules["tqdm.auto"] = types.SimpleNamespace(tqdm=Bar)
def work():
    PauliPropagator(n_threads=2, progress_bar=True).expectation_value(OBS, random_circuit(30, 60))
""",
}

# How a callback keeps from returning.
BLOCKS = {
    "an event never set": "threading.Event().wait()",
    "a long sleep": "time.sleep(1000)",
    "a lock the main thread holds": "held.acquire()",
}


@pytest.mark.parametrize("where, block, end", [
    ("noise model, per weight", "an event never set", ""),
    ("noise model, per weight", "a lock the main thread holds", "sys.exit(3)"),
    ("noise model, per term", "an event never set", "sys.exit(3)"),
    ("noise model, per term", "a long sleep", ""),
    ("noise model, per term", "a lock the main thread holds", ""),
    ("truncation policy", "a long sleep", "sys.exit(3)"),
    ("progress bar", "an event never set", ""),
    ("progress bar", "a lock the main thread holds", "sys.exit(3)"),
])
def test_exit_goes_on_without_a_callback_that_never_returns(where, block, end, tmp_path):
    """The process ends within about a second of its last line, with its own status, as it does
    when a pure-Python daemon thread is blocked in the same call; exit functions and finalizers
    still run, and files are still flushed and closed."""
    kept = tmp_path / "kept.txt"
    script = PRELUDE.format(here=HERE) + f"""
import atexit
held = threading.Lock()
held.acquire()
def callback():
    under_way.set()
    {BLOCKS[block]}
    return 0.99
""" + CALLBACKS[where] + EPILOGUE + f"""
import types
atexit.register(print, "exit function ran")
print("left in the buffer")
holder = types.ModuleType("holder")  # a module's objects are finalized while the interpreter ends
holder.unclosed = open({str(kept)!r}, "w")
holder.unclosed.write("flushed at exit")
sys.modules["holder"] = holder
{end}
"""
    done = run_child([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (3 if end else 0, "")
    assert "finished" not in done.stdout
    assert done.stdout.endswith("left in the buffer\nexit function ran\n")
    assert kept.read_text() == "flushed at exit"
    assert exit_delay(done.stdout) < 3


# A module's object whose finalizer takes its time: the interpreter is still finalizing meanwhile.
SLOW_FINALIZER = """
import os, types
class Slow:
    def __del__(self):
        time.sleep({seconds})
        os.write(1, b"finalized\\n")
holder = types.ModuleType("holder")  # a module's objects are finalized while the interpreter ends
holder.slow = Slow()
sys.modules["holder"] = holder
del holder
"""


@pytest.mark.parametrize("where", list(CALLBACKS))
def test_a_callback_that_returns_while_the_interpreter_finalizes_never_comes_back(where):
    """The exit went on without the callback, which returns while the interpreter finalizes (a
    finalizer there takes its time): its thread does not come back into the call; the process
    ends as usual, with the finalizer's work done."""
    script = PRELUDE.format(here=HERE) + SLOW_FINALIZER.format(seconds=3) + """
def callback():
    under_way.set()
    time.sleep(1.5)
    os.write(1, b"came back\\n")
    return 0.99
""" + CALLBACKS[where] + EPILOGUE + """
sys.exit(3)
"""
    done = run_child([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (3, "")
    assert done.stdout.splitlines()[1:] == ["finalized"]


def run_script(body, timeout=120):
    script = f"import sys\nsys.path.insert(0, {HERE!r})\n" + body
    return run_child([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)


def test_exit_functions_registered_before_the_import_still_find_calls_working():
    """atexit runs the functions registered before the module's import after the module's own: one
    that stops a worker and waits for it must see the worker's calls end as usual."""
    done = run_script("""
import atexit, threading
stop = threading.Event()
def shutdown():
    stop.set()
    worker.join()
    print("joined", flush=True)
atexit.register(shutdown)
from tarvex import *
from test_interrupt import pauli_random_circuit
obs = PauliTermSum({PauliString(0, 1 << 5, 30): 1.0})
circuit = pauli_random_circuit(30, 40, seed=3)
ran = threading.Event()
def work():
    while not stop.is_set():
        PauliPropagator(truncation=CoefficientTruncator(1e-3), n_threads=2).expectation_value(obs, circuit)
        ran.set()
worker = threading.Thread(target=work, daemon=True)
worker.start()
assert ran.wait(60)
""")
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "joined\n")


@pytest.mark.parametrize("then", ["exit", "run, then exit"])
@pytest.mark.parametrize("by_hand", [
    "atexit._run_exitfuncs()",
    "atexit._clear()",
    # A thread of the program's own, with no Python code on its stack, as the interpreter's exit has.
    "_thread.start_new_thread(atexit._run_exitfuncs, ()); time.sleep(0.3)",
    "_thread.start_new_thread(atexit._clear, ()); time.sleep(0.3)",
])
def test_running_the_exit_functions_by_hand_leaves_calls_working(by_hand, then):
    """A program may run (or clear) the exit functions itself and go on, while another thread is
    inside a call: later calls and Python noise models on the pool still work, and the real exit
    is still safe, with or without a call in between."""
    done = run_script(f"""
import _thread, atexit, threading, time
from tarvex import *
from test_interrupt import pauli_random_circuit
obs = PauliTermSum({{PauliString(0, 1 << 5, 30): 1.0}})
short, long = pauli_random_circuit(30, 40, seed=3), pauli_random_circuit(30, 600)
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        return 0.99
def run(circuit, noise=None):
    return PauliPropagator(truncation=CoefficientTruncator(1e-3), n_threads=4, noise=noise).expectation_value(obs, circuit)
want = run(short, Noise()).expectation_value
under_way = threading.Event()
def work():
    under_way.set()
    run(long)
threading.Thread(target=work, daemon=True).start()
under_way.wait(60)
time.sleep(0.2)
{by_hand}
if {then!r} != "exit":
    got = []
    other = threading.Thread(target=lambda: got.append(run(short, Noise()).expectation_value))
    other.start()
    other.join(60)
    assert got == [want], got
    assert run(short, Noise()).expectation_value == want
print("ok", flush=True)
""")
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "ok\n")


def test_a_child_forked_while_another_thread_runs_exits_at_once():
    """A forked child has none of its parent's other threads: their calls are not waited for."""
    done = run_script("""
import os, threading, time, warnings
from tarvex import *
from test_interrupt import pauli_random_circuit
warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
obs = PauliTermSum({PauliString(0, 1 << 5, 30): 1.0})
circuit = pauli_random_circuit(30, 600)
started = threading.Event()
def work():
    started.set()
    PauliPropagator(truncation=CoefficientTruncator(1e-5), n_threads=2).expectation_value(obs, circuit)
threading.Thread(target=work, daemon=True).start()
started.wait(60)
time.sleep(0.2)
pid = os.fork()
if pid == 0:
    raise SystemExit(0)
begin = time.monotonic()
os.waitpid(pid, 0)
print("slow" if time.monotonic() - begin > 5 else "ok", flush=True)
""")
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "ok\n")


def test_calls_from_finalizers_run_or_say_the_interpreter_is_exiting():
    """Objects dropped while the interpreter finalizes may still make calls: a run whose noise is
    read on the calling thread goes through; one whose Python model would be called from the run's
    workers, which can no longer run Python code, raises RuntimeError saying why."""
    done = run_script("""
from tarvex import *
from test_interrupt import pauli_random_circuit
obs = PauliTermSum({PauliString(0, 1 << 5, 30): 1.0})
circuit = pauli_random_circuit(30, 40, seed=3)
class PerWeight(GateNoiseModel):
    def damping_factor(self, weight, layer):
        return 0.99
class PerTerm(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        return 0.99
def run(noise):
    return PauliPropagator(truncation=CoefficientTruncator(1e-3), n_threads=2, noise=noise).expectation_value(obs, circuit)
class Late:
    def __init__(self, noise):
        self.noise = noise
    def __del__(self):
        print(type(self.noise).__name__, run(self.noise).expectation_value == want, flush=True)
want = run(PerWeight()).expectation_value
late_per_weight = Late(PerWeight())
late_per_term = Late(PerTerm())
""")
    assert done.returncode == 0
    assert done.stdout == "PerWeight True\n"
    assert "KeyboardInterrupt" not in done.stderr
    assert done.stderr.strip().endswith(
        "RuntimeError: tarvex: the interpreter is exiting: a Python noise model's damping_factor_term cannot be "
        "called from the run's worker threads now")


# What a callback does after the exit went on without it; `work()` runs in a daemon thread.
LEFT_BEHIND = {
    # Each call of the model runs small propagations of its own: the thread takes the lock to
    # poll for Ctrl-C, and again at the end of each run.
    "a noise model that runs propagations": """
small = random_circuit(30, 100, seed=5)
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        under_way.set()
        while True:
            PauliPropagator(truncation=CoefficientTruncator(1e-5), n_threads=2).expectation_value(OBS, small)
def work():
    PauliPropagator(n_threads=2, noise=Noise()).expectation_value(OBS, random_circuit(30, 60))
""",
    # The run fails and closes its bar on the way out: the bar's close is still running.
    "the bar of a failed run closing": """
import types
from conftest import FakeBar
class Bar(FakeBar):
    def close(self):
        under_way.set()
        time.sleep(1.5)
sys.modules["tqdm.auto"] = types.SimpleNamespace(tqdm=Bar)
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        raise ValueError("no factor")
def work():
    try:
        PauliPropagator(n_threads=2, noise=Noise(), progress_bar=True).expectation_value(OBS, random_circuit(30, 60))
    except ValueError:
        pass
""",
    # The model returns at once; converting what it returned never ends.
    "a per-term factor's __float__": """
class Stuck:
    def __float__(self):
        under_way.set()
        threading.Event().wait()
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        return Stuck()
def work():
    PauliPropagator(n_threads=2, noise=Noise()).expectation_value(OBS, random_circuit(30, 60))
""",
    "a per-weight factor's __index__": """
class Stuck:
    def __index__(self):
        under_way.set()
        time.sleep(1000)
class Noise(GateNoiseModel):
    def damping_factor(self, weight, layer):
        return Stuck()
def work():
    PauliPropagator(n_threads=2, noise=Noise()).expectation_value(OBS, random_circuit(30, 60))
""",
}


@pytest.mark.parametrize("case", list(LEFT_BEHIND))
def test_a_thread_left_behind_never_comes_back_through_the_call(case):
    """The exit goes on without a thread inside a callback while the interpreter still has a
    second of finalizing to do: whatever the callback does next, the process ends with the
    script's status, its finalizer's work done and nothing on stderr."""
    script = PRELUDE.format(here=HERE) + SLOW_FINALIZER.format(seconds=1) + LEFT_BEHIND[case] + EPILOGUE + """
sys.exit(3)
"""
    for _ in range(2):
        done = run_child([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (3, "")
        assert done.stdout.splitlines()[1:] == ["finalized"]
        assert exit_delay(done.stdout) < 4
