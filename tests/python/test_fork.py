"""A forked child uses what it inherited: propagators, models and sums made before `os.fork` (or
a "fork" multiprocessing pool) work in the child as in the parent, whose own threads the child
does not have, also when another thread was inside a call at the fork.

Each case runs in a child process with a timeout: a fault here is a child that never returns.
"""

import os
import sys

import pytest

from conftest import SANITIZED, run_child

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import multiprocessing, os, signal, sys, threading, time, warnings
sys.path.insert(0, {HERE!r})
import numpy as np
from tarvex import *
from test_interrupt import NUMERICAL, all_z, kicked_ising, pauli_random_circuit
warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads

def in_child(f):
    # f's result, computed in a forked child (None when the child failed or hung).
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        signal.alarm(20)
        os.write(write, repr(f()).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        text = pipe.read()
    os.waitpid(pid, 0)
    return eval(text) if text else None
"""


def run_script(body):
    done = run_child([sys.executable, "-c", PRELUDE + body], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr, done.stdout


def test_a_fork_pool_sweeps_with_a_propagator_made_at_module_level():
    assert run_script("""
obs = PauliTermSum({PauliString(0, 1 << 3, 8): 1.0})
circuit = pauli_random_circuit(8, 60, seed=4)
prop = PauliPropagator(truncation=CoefficientTruncator(1e-6), n_threads=2)
def value(cutoff):
    return PauliPropagator(truncation=CoefficientTruncator(cutoff), n_threads=2).expectation_value(obs, circuit).expectation_value
def shared(_):
    return prop.expectation_value(obs, circuit).expectation_value
want = prop.expectation_value(obs, circuit).expectation_value
with multiprocessing.get_context("fork").Pool(2) as pool:
    assert pool.map_async(shared, range(4)).get(timeout=20) == [want] * 4
    assert pool.map_async(value, [1e-6, 1e-2]).get(timeout=20) == [value(1e-6), value(1e-2)]
assert prop.expectation_value(obs, circuit).expectation_value == want  # the parent as it was
print("ok")
""") == (0, "", "ok\n")


def test_models_and_majorana_runs_work_in_a_forked_child():
    """The process-wide pool (batch evaluation) and a Majorana propagator, before and after a fork,
    in the child and in a grandchild."""
    assert run_script("""
model = PauliSurrogatePropagator(n_threads=2).build(all_z(8), kicked_ising(8, 3))
sets = np.random.default_rng(1).uniform(-3, 3, (5000, model.n_params)).tolist()
cls, obs, _, circuit, cutoff = NUMERICAL["majorana"]()
prop = cls(truncation=CoefficientTruncator(cutoff), n_threads=3)
def work():
    return model.evaluate_batch(sets), prop.expectation_value(obs, circuit).expectation_value
want = work()
assert in_child(work) == want
assert in_child(lambda: in_child(work)) == want
assert work() == want
print("ok")
""") == (0, "", "ok\n")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator does not survive a fork while other threads allocate")
def test_a_fork_while_other_threads_are_inside_calls():
    """Other threads run a long propagation and batch evaluations on the process-wide pool when
    the fork comes: the child, which has neither thread, still evaluates the same model and runs
    another propagator made before the fork."""
    assert run_script("""
model = PauliSurrogatePropagator(n_threads=2).build(all_z(8), kicked_ising(8, 3))
sets = np.random.default_rng(1).uniform(-3, 3, (20000, model.n_params)).tolist()
obs = PauliTermSum({PauliString(0, 1 << 5, 30): 1.0})
busy, other = PauliPropagator(truncation=CoefficientTruncator(1e-5), n_threads=2), PauliPropagator(n_threads=2)
short = pauli_random_circuit(30, 30, seed=3)
want = model.evaluate_batch(sets), other.expectation_value(obs, short).expectation_value
started = threading.Barrier(3)
def evaluate():
    started.wait()
    while True:
        model.evaluate_batch(sets)
def propagate():
    started.wait()
    busy.expectation_value(obs, pauli_random_circuit(30, 600))
for target in (evaluate, propagate):
    threading.Thread(target=target, daemon=True).start()
started.wait()
for _ in range(5):
    time.sleep(0.05)
    assert in_child(lambda: (model.evaluate_batch(sets), other.expectation_value(obs, short).expectation_value)) == want
print("ok")
""") == (0, "", "ok\n")


# A call that another thread has under way when the fork comes. A callback holds it in the parent
# until the test lets it go (in a child, it goes straight through): `call()` makes it, `use()` is
# another use of the same objects, exclusive of the call's (so "Already borrowed" while it runs).
HELD_PRELUDE = """
PARENT = os.getpid()
holding, under_way, go = False, threading.Event(), threading.Event()
def wait_in_parent():
    if holding and os.getpid() == PARENT:
        under_way.set()
        go.wait()
obs = PauliTermSum({PauliString(0, 1 << 5, 12): 1.0, PauliString(1 << 7, 1 << 7, 12): 0.5})
circuit = pauli_random_circuit(12, 12, seed=3)
"""

HELD_CALLS = {
    "numerical run": """
class Noise(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        wait_in_parent()
        return 0.99
# One worker, the run's only thread: no other thread is busy (say allocating) when the fork comes.
prop = PauliPropagator(n_threads=1, noise=Noise())
def call():
    return prop.expectation_value(obs, circuit).expectation_value
def use():
    prop.set_noise(Noise())
""",
    "surrogate build": """
import types
from conftest import FakeBar
class Bar(FakeBar):
    def update(self, n):
        wait_in_parent()
sys.modules["tqdm.auto"] = types.SimpleNamespace(tqdm=Bar)
prop = PauliSurrogatePropagator(n_threads=2, progress_bar=True)
circuit = kicked_ising(12, 2)
def call():
    return prop.build(obs, circuit).evaluate([0.3] * circuit.n_params)
def use():
    prop.set_truncation(None)
""",
    "Python noise model on a term sum": """
class Noise(GateNoiseModel):
    def damping_factor(self, weight, active_modes):
        wait_in_parent()
        return 0.5 ** weight
def call():
    obs.apply_damping(Noise(), 0)
    return sorted(obs.items(), key=repr)
def use():
    obs.scale(1.0)
""",
}


@pytest.mark.parametrize("case", list(HELD_CALLS))
def test_a_call_under_way_in_another_thread_does_not_exist_in_the_child(case):
    """In the child, the objects of a call that another thread of the parent has under way are
    free: the child uses them, changes them and drops them. The parent's call goes on, holding
    them until it ends."""
    assert run_script(HELD_PRELUDE + HELD_CALLS[case] + """
def child():
    first = call()
    use()
    obs.scale(2.0)  # the observable changes
    second = call()
    return first, second
want = in_child(child)
holding = True
result = []
thread = threading.Thread(target=lambda: result.append(call()))
thread.start()
assert under_way.wait(20)
assert in_child(child) == want  # objects the other thread holds
assert in_child(lambda: in_child(child)) == want
try:
    use()
except RuntimeError as e:
    print(e)
go.set()
thread.join(20)
assert [result[0]] == [want[0]]
use()
print("ok")
""") == (0, "", "Already borrowed\nok\n")


def test_a_fork_pool_sweeps_while_a_thread_uses_the_module_level_propagator():
    assert run_script(HELD_PRELUDE + HELD_CALLS["numerical run"] + """
def shared(_):
    return call()
want = call()
holding = True
threading.Thread(target=call, daemon=True).start()
assert under_way.wait(20)
with multiprocessing.get_context("fork").Pool(2) as pool:
    assert pool.map_async(shared, range(4)).get(timeout=20) == [want] * 4
print("ok")
""") == (0, "", "ok\n")


def test_what_the_forking_thread_holds_stays_held_in_the_child():
    """A callback that forks inside the call that holds the propagator: in the child that call
    goes on, and still holds it."""
    assert run_script(HELD_PRELUDE + """
forked = {}
class Noise(GateNoiseModel):
    def damping_factor(self, weight, layer):
        if holding and not forked:
            forked["pid"] = os.fork()
            if forked["pid"] == 0:
                try:
                    prop.set_noise(None)
                except RuntimeError as e:
                    forked["refused"] = str(e)
        return 0.99
prop = PauliPropagator(n_threads=2, noise=Noise())
want = prop.expectation_value(obs, circuit).expectation_value
holding = True
value = prop.expectation_value(obs, circuit).expectation_value
if forked["pid"] == 0:
    print(forked["refused"], value == want, flush=True)
    os._exit(0)
os.waitpid(forked["pid"], 0)
print(value == want)
""") == (0, "", "Already borrowed True\nTrue\n")
