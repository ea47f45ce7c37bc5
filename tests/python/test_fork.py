"""A forked child uses what it inherited: propagators, models and sums made before `os.fork` (or
a "fork" multiprocessing pool) work in the child as in the parent, whose own threads the child
does not have, also when another thread was inside a call at the fork.

Each case runs in a child process with a timeout: a fault here is a child that never returns.
"""

import os
import subprocess
import sys

import pytest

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
    done = subprocess.run([sys.executable, "-c", PRELUDE + body], capture_output=True, text=True, timeout=120)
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


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator does not survive a fork while other threads allocate")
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
