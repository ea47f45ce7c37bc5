"""What a stop leaves, at every safe point of every call that can stop.

A Ctrl-C sent at a time lands wherever the call happens to be, and a test that sends one can miss
the very step it means to reach. Here the module's stop switch stops each call at its first,
second, ... safe point, until the call ends without a stop, and after each stop the test checks
what the call's contract says a stop leaves: the objects it read as they were, the old files in
place and nothing beside them, a merge's records each in the sum or still ahead in its streamer,
and the next call equal to one that was never stopped. The inputs are small but cross their
calls' growth steps, so the stops land inside those too.

Calls that cannot stop (an in-memory merge, truncate, adding terms, ...) run whole wherever they
are made, even inside a call that a stop is ending: they never take that call's stop.
"""

import json
import random
import signal
import sys
import threading

import numpy as np
import pytest

from tarvex import (
    CoefficientTruncator,
    GateNoiseModel,
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    PauliPropagator,
    PauliString,
    PauliSurrogateModel,
    PauliSurrogatePropagator,
    PauliTermStreamer,
    PauliTermSum,
    TruncationPolicy,
    hybrid_expectation,
)
from tarvex import _native_core as nc

from circuits import Circuit, Gate
from conftest import SANITIZED
from test_interrupt import (
    all_z,
    folder_state,
    kicked_ising,
    majorana_chain_circuit,
    random_mps,
    terms_of,
    write_term_file,
)

OLD = b"an earlier file"


# Under the sanitizer every fourth safe point: the same steps, at a quarter of the calls.
STEP = 4 if SANITIZED else 1


def stop_at_each_safe_point(call, check):
    """Runs `call` stopped at its n-th safe point for n = 1, 2, ... (every STEP-th) until it ends
    without a stop, calling check() after each stop; answers the safe points of the call that
    ended. Every safe point the call reaches stops it: a call that ends must not have reached the
    n-th."""
    n = 1
    while True:
        nc._stop_at_safe_point(n)
        try:
            call()
        except KeyboardInterrupt:
            stopped = True
        else:
            stopped = False
        finally:
            nc._stop_at_safe_point(None)
        reached, acted = nc._safe_points()
        if not stopped:
            assert acted is None, f"the switch stopped safe point {n} of {reached}, but the call went on"
            return reached
        assert acted is not None, f"KeyboardInterrupt without a stop at safe point {n}"
        check()
        n += STEP


def without_times(path):
    """A log's records without what was measured (times, and shares of time)."""
    timed = ("_ms", "_s", "_occupancy")
    return [{k: v for k, v in json.loads(line).items() if not (k.endswith(timed) or k.startswith("ms_"))}
            for line in path.read_text().splitlines()]


def reset(*paths):
    for p in paths:
        p.write_bytes(OLD)


# --- each stoppable call ---------------------------------------------------------------------------
# A case sets itself up in a folder and answers (call, check, least): check() runs after each
# stop; the call passes at least `least` safe points, so the input is large enough to cross the
# call's growth steps.


def doubling(n, k):
    """Z on k of n qubits, then an X rotation on each: the terms double at every gate, to 2^k."""
    obs = PauliTermSum({PauliString(0, (1 << k) - 1, n): 1.0})
    return obs, Circuit([[Gate(PauliString(1 << q, 0, n), 0.3 + 0.01 * q)] for q in range(k)], 0)


def run_case(tmp_path):
    obs, circuit = doubling(30, 14)
    before = terms_of(obs)
    prop = PauliPropagator(n_threads=1)
    want = PauliPropagator(n_threads=1).expectation_value(obs, circuit)

    def check():
        assert terms_of(obs) == before
        again = prop.expectation_value(obs, circuit)
        assert (again.expectation_value, again.n_terms) == (want.expectation_value, want.n_terms)

    return lambda: prop.expectation_value(obs, circuit), check, 40


def run_with_outputs_case(tmp_path):
    obs, circuit = doubling(30, 13)
    log, terms, ref_log, ref_terms = (tmp_path / n for n in ("run.jsonl", "terms.bin", "ref.jsonl", "ref.bin"))
    PauliPropagator(n_threads=1, logger=Logger(str(ref_log))).propagate(obs, circuit, filename=str(ref_terms))
    want = terms_of(PauliTermSum.from_file(str(ref_terms)))
    reset(log, terms)
    before, untouched = terms_of(obs), folder_state(tmp_path)
    prop = PauliPropagator(n_threads=1, logger=Logger(str(log)))

    def call():
        prop.propagate(obs, circuit, filename=str(terms))

    def check():
        assert folder_state(tmp_path) == untouched
        assert terms_of(obs) == before
        assert terms_of(prop.propagate(obs, circuit, filename=str(terms))) == want
        assert (terms_of(PauliTermSum.from_file(str(terms))), without_times(log)) == (want, without_times(ref_log))
        reset(log, terms)

    return call, check, 40


def majorana_run_case(tmp_path):
    obs = MajoranaTermSum({MajoranaMonomial(0b11 << 10, 48): 1.0})
    circuit = majorana_chain_circuit(24, 2, seed=5)
    terms = tmp_path / "terms.bin"
    reset(terms)
    before = terms_of(obs)
    prop = MajoranaPropagator(n_threads=1, truncation=CoefficientTruncator(1e-4))
    want = terms_of(MajoranaPropagator(n_threads=1, truncation=CoefficientTruncator(1e-4)).propagate(obs, circuit))

    def check():
        assert (terms.read_bytes(), terms_of(obs)) == (OLD, before)
        assert terms_of(prop.propagate(obs, circuit)) == want

    return lambda: prop.expectation_value(obs, circuit, filename=str(terms)), check, 100


def build_case(tmp_path, algebra):
    if algebra == "pauli":
        cls, obs, circuit, params = PauliSurrogatePropagator, all_z(8), kicked_ising(8, 2), [0.3, -0.7, 1.1, 0.2]
    else:
        cls, obs, params = MajoranaSurrogatePropagator, MajoranaTermSum({MajoranaMonomial(0b11 << 4, 12): 1.0}), [0.3, -0.7, 1.1]
        circuit = majorana_chain_circuit(6, 2, n_params=3)
    log = tmp_path / "merges.jsonl"
    reset(log)
    before, untouched = terms_of(obs), folder_state(tmp_path)
    prop = cls(n_threads=1, logger=Logger(str(log)))
    want = cls(n_threads=1).build(obs, circuit)

    def check():
        assert folder_state(tmp_path) == untouched
        assert terms_of(obs) == before
        model = prop.build(obs, circuit)
        assert (model.n_terms, model.evaluate(params)) == (want.n_terms, want.evaluate(params))
        assert log.read_bytes() != OLD
        reset(log)

    return lambda: prop.build(obs, circuit), check, 100


def load_case(tmp_path):
    # 50 000 records: the sum's index is sized in two pieces.
    path = tmp_path / "terms.bin"
    rec = write_term_file(path, 50_000, 11)
    want = (len(rec), float(np.cumsum(rec["c"] ** 2)[-1]).hex())

    def check():
        loaded = PauliTermSum.from_file(str(path))
        assert (len(loaded), loaded.norm_squared().hex()) == want

    return lambda: PauliTermSum.from_file(str(path)), check, 100


def file_save_case(tmp_path, save, state, least):
    """A save over an earlier file: the folder and `state()` (what the saved object holds) stay as
    they were, and the next save writes the same bytes as one that was never stopped."""
    target, ref = tmp_path / "target.bin", tmp_path / "ref.bin"
    save(str(ref))
    reset(target)
    before, untouched = state(), folder_state(tmp_path)

    def check():
        assert folder_state(tmp_path) == untouched
        assert state() == before
        save(str(target))
        assert target.read_bytes() == ref.read_bytes()
        reset(target)

    return lambda: save(str(target)), check, least


def save_case(tmp_path):
    source = tmp_path / "source.bin"
    write_term_file(source, 30_000, 12)
    ts = PauliTermSum.from_file(str(source))
    return file_save_case(tmp_path, ts.save, lambda: terms_of(ts), 20)


def merge_case(tmp_path):
    """1 000 terms, then 150 000 records of 64 qubits: the sum's index is re-filed to 2^17 and 2^18
    slots and its position store grows past 2^23 positions, each in pieces with safe points
    between them."""
    path = tmp_path / "terms.bin"
    rec = write_term_file(path, 150_000, 13)
    strings = [PauliString(int(x), int(z), 64) for x, z in zip(rec["x"], rec["z"])]
    rng = random.Random(5)
    first = {PauliString(rng.getrandbits(64), rng.getrandbits(64), 64): 1.0 for _ in range(1000)}
    want = PauliTermSum(first)
    want.merge_from_file(PauliTermStreamer.from_file(str(path)))
    full = (len(want), want.norm_squared().hex(), want.sparse_key_bytes)
    state = {}

    def call():
        state["sum"], state["streamer"] = PauliTermSum(first), PauliTermStreamer.from_file(str(path))
        state["sum"].merge_from_file(state["streamer"])

    def check():
        ts, st = state["sum"], state["streamer"]
        # The records before the streamer's place, and only those, are in the sum, each once.
        k = len(ts) - len(first)
        # (A stop after the last record comes in the read on to the file's end.)
        assert 0 <= k <= len(rec)
        taken = sorted({0, k - 1}) if k else []
        assert [ts[strings[i]] for i in taken] == [rec["c"][i] for i in taken]
        assert k == len(rec) or ts[strings[k]] == 0.0
        # The next merge adds each of the rest once: the same sum as a merge that never stopped.
        ts.merge_from_file(st)
        assert (len(ts), ts.norm_squared().hex(), ts.sparse_key_bytes) == full
        with pytest.raises(StopIteration):
            next(st)

    return call, check, 55


def batch_case(tmp_path):
    model = PauliSurrogatePropagator(n_threads=1).build(all_z(10), kicked_ising(10, 3))
    params = np.random.default_rng(1).uniform(-3, 3, (400, 6)).tolist()
    want, one = model.evaluate_batch(params), model.evaluate(params[0])

    def check():
        assert model.evaluate(params[0]) == one
        assert model.evaluate_batch(params) == want

    return lambda: model.evaluate_batch(params), check, 50


def model_save_case(tmp_path):
    model = PauliSurrogatePropagator(n_threads=1).build(all_z(10), kicked_ising(10, 3))
    # A model file holds a block of each section per worker of the process: three safe points on one core.
    return file_save_case(tmp_path, model.save, lambda: None, 3)


def model_load_case(tmp_path):
    path = tmp_path / "model.bin"
    model = PauliSurrogatePropagator(n_threads=1).build(all_z(10), kicked_ising(10, 3))
    model.save(str(path))
    params = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]

    def check():
        again = PauliSurrogateModel.load(str(path))
        assert (again.n_terms, again.evaluate(params)) == (model.n_terms, model.evaluate(params))

    return lambda: PauliSurrogateModel.load(str(path)), check, 5  # five on one core (see model_save_case)


def hybrid_case(tmp_path):
    n = 12
    rng = random.Random(4)
    obs = PauliTermSum({PauliString(rng.getrandbits(n), rng.getrandbits(n), n): rng.uniform(-1, 1) for _ in range(100)})
    mps = random_mps(n, 8, 3)
    copies = [a.copy() for a in mps]
    want = hybrid_expectation(obs, mps)

    def check():
        assert all(np.array_equal(a, b) for a, b in zip(mps, copies))
        assert hybrid_expectation(obs, mps) == want

    return lambda: hybrid_expectation(obs, mps), check, 100


CASES = {
    "run": run_case,
    "run with filename and a log": run_with_outputs_case,
    "majorana run with filename": majorana_run_case,
    "pauli build with a log": lambda tmp_path: build_case(tmp_path, "pauli"),
    "majorana build with a log": lambda tmp_path: build_case(tmp_path, "majorana"),
    "load": load_case,
    "save": save_case,
    "merge_from_file": merge_case,
    "batch evaluation": batch_case,
    "model save": model_save_case,
    "model load": model_load_case,
    "hybrid contraction": hybrid_case,
}


@pytest.mark.parametrize("case", CASES)
def test_a_stop_at_any_safe_point_leaves_what_the_call_promises(case, tmp_path):
    call, check, least = CASES[case](tmp_path)
    assert stop_at_each_safe_point(call, check) >= least


# --- calls that cannot stop ------------------------------------------------------------------------


class DropSmall(TruncationPolicy):
    """A Python policy: truncate asks it for every row."""

    def should_truncate(self, weight, abs_coeff):
        return abs_coeff < 0.5


@pytest.fixture(scope="module")
def whole_calls():
    """Calls that cannot stop, each over enough rows to pass many safe points of its own if it
    took another call's stop, with what each gives when it runs whole: (name, call, result)."""
    rng = random.Random(8)
    big = {PauliString(rng.getrandbits(40), rng.getrandbits(40), 40): rng.uniform(-1, 1) for _ in range(120_000)}
    acc_terms = dict(list(big.items())[:5000])
    delta = PauliTermSum(big)

    def merged():
        acc = PauliTermSum(acc_terms)
        acc.merge(delta)
        return acc

    def truncated():
        acc = PauliTermSum(big)
        acc.truncate(DropSmall())
        return acc

    calls = [("merge", merged), ("truncate", truncated), ("PauliTermSum(dict)", lambda: PauliTermSum(big)),
             ("copy", delta.copy)]
    return [(name, call, terms_of(call())) for name, call in calls]


def run_whole_calls_inside(whole_calls, outcomes):
    """Stops the call that runs this at its next safe point, then makes every call that cannot stop
    and notes how each ended: none of them may take that stop."""
    nc._stop_at_safe_point(1)
    for name, call, want in whole_calls:
        try:
            outcomes[name] = "whole" if terms_of(call()) == want else "changed"
        except KeyboardInterrupt:
            outcomes[name] = "KeyboardInterrupt"


def noise_model_on_a_worker(whole_calls, outcomes):
    class Noise(GateNoiseModel):
        def damping_factor_term(self, kind, words, n_units, weight):
            if not outcomes:
                outcomes["thread"] = "worker" if threading.current_thread() is not threading.main_thread() else "caller"
                run_whole_calls_inside(whole_calls, outcomes)
            return 0.999

    obs, circuit = doubling(30, 8)
    PauliPropagator(n_threads=1, noise=Noise()).expectation_value(obs, circuit)


def progress_bar(whole_calls, outcomes, fake_tqdm):
    class Bar(fake_tqdm):
        def update(self, n):
            super().update(n)
            if not outcomes:
                run_whole_calls_inside(whole_calls, outcomes)

    sys.modules["tqdm.auto"].tqdm = Bar  # the fixture's stand-in for tqdm
    obs, circuit = doubling(30, 12)
    PauliPropagator(n_threads=1, progress_bar=True).expectation_value(obs, circuit)


def signal_handler(whole_calls, outcomes, tmp_path):
    source, target = tmp_path / "source.bin", tmp_path / "terms.bin"
    write_term_file(source, 20_000, 14)
    target.write_bytes(OLD)
    ts = PauliTermSum.from_file(str(source))

    def on_sigusr1(signum, frame):
        run_whole_calls_inside(whole_calls, outcomes)
        raise KeyboardInterrupt  # as Ctrl-C's handler does

    previous = signal.signal(signal.SIGUSR1, on_sigusr1)
    try:
        # The save's first safe point sends SIGUSR1, whose handler runs at the save's next poll: at
        # the latest the one right before its file is put in place, which the stop then keeps out.
        nc._stop_at_safe_point(1, signal.SIGUSR1)
        ts.save(str(target))
    finally:
        signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("where", ["noise model on a pool worker", "progress bar", "signal handler"])
def test_calls_that_cannot_stop_run_whole_inside_a_call_that_stops(where, whole_calls, fake_tqdm, tmp_path):
    """Made from Python code that a stoppable call runs (its noise model, its bar, a signal
    handler run by its poll) while that call is being stopped, the calls that cannot stop run
    whole; the stop is raised once, to the caller of the call it belongs to."""
    outcomes = {}
    with pytest.raises(KeyboardInterrupt):
        try:
            if where == "noise model on a pool worker":
                noise_model_on_a_worker(whole_calls, outcomes)
            elif where == "progress bar":
                progress_bar(whole_calls, outcomes, fake_tqdm)
            else:
                signal_handler(whole_calls, outcomes, tmp_path)
        finally:
            nc._stop_at_safe_point(None)
    assert {name: outcomes.get(name) for name, _, _ in whole_calls} == {name: "whole" for name, _, _ in whole_calls}
    if where == "noise model on a pool worker":
        assert outcomes["thread"] == "worker"
    if where == "signal handler":
        assert (tmp_path / "terms.bin").read_bytes() == OLD
