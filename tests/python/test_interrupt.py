"""Ctrl-C ends long calls: SIGINT sent while a numerical run, a surrogate build,
a batch evaluation, a hybrid contraction, or a term-file or model-file load, save or merge works
raises KeyboardInterrupt. The objects the call read are unchanged, no output file appears or
changes (nor the run's log), and the same objects give the uninterrupted results afterwards. A
merge keeps the records it merged, and its streamer goes on from the first one left.

Every workload here takes seconds; the signal comes within a fraction of a second, so each test
spends little more than its set-up.
"""

import hashlib
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time
import zlib
from contextlib import contextmanager

import numpy as np
import pytest

from tarvex import (
    Logger,
    Simplify,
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
    CoefficientTruncator,
    GateNoiseModel,
    hybrid_expectation,
)

from circuits import Circuit, Gate
from conftest import SANITIZED, build_shared_library, run_child, start_child
from hostile_files import ZEROS_16M, gzip_pieces


# Ctrl-C is to end a call within about half a second, whatever the size of the step it lands in;
# the sanitizer's build runs several times slower, and its unwinding frees more slowly too.
STOP_WITHIN = 0.5 * (8 if SANITIZED else 1)

# A suite started in the background of a shell without job control inherits SIGINT ignored, and
# the interpreter then leaves it so: the tests need Ctrl-C's default handler.
signal.signal(signal.SIGINT, signal.default_int_handler)


@contextmanager
def interrupted(after=0.15):
    """Expects the block to end in the KeyboardInterrupt of a SIGINT sent `after` seconds in.

    The signal comes from a process of its own, as a terminal's Ctrl-C does: a timer thread of
    this process could not run while a call that holds the interpreter lock works.
    """
    sender = subprocess.Popen(["sh", "-c", f"sleep {after} && kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            yield
    finally:
        if sender.poll() is None:
            sender.kill()  # the call ended first: no signal may follow the test
        sender.wait()


def pauli_random_circuit(n, gates, seed=1, n_params=0):
    rng = random.Random(seed)
    layers = []
    for _ in range(gates):
        x = z = 0
        for q in rng.sample(range(n), rng.randrange(1, 4)):
            kind = rng.randrange(3)
            x |= (kind < 2) << q
            z |= (kind > 0) << q
        param = rng.randrange(n_params) if n_params else None
        layers.append([Gate(PauliString(x, z, n), rng.uniform(0.1, 1.4), param_index=param)])
    return Circuit(layers, n_params)


def majorana_chain_circuit(sites, steps, seed=2, n_params=0):
    """Hopping and pair terms along a chain of sites, random angles (or parameters)."""
    rng = random.Random(seed)
    modes = 2 * sites
    layers = []
    for _ in range(steps):
        for masks in ([0b11 << (2 * k + 1) for k in range(sites - 1)], [0b1111 << (2 * k) for k in range(sites - 1)]):
            for m in masks:
                param = rng.randrange(n_params) if n_params else None
                layers.append([Gate(MajoranaMonomial(m, modes), rng.uniform(0.2, 1.2), param_index=param)])
    return Circuit(layers, n_params)


def majorana_random_circuit(modes, gates, n_params, seed=9):
    """Random pair and quartet generators, each with a random parameter."""
    rng = random.Random(seed)
    layers = []
    for _ in range(gates):
        mask = sum(1 << q for q in rng.sample(range(modes), rng.choice((2, 4))))
        layers.append([Gate(MajoranaMonomial(mask, modes), param_index=rng.randrange(n_params))])
    return Circuit(layers, n_params)


def kicked_ising(n, steps):
    """ZZ on neighbours (parameter 2s) then X on every qubit (2s + 1), in processing order."""
    layers = []
    for s in range(steps):
        layers.append([Gate(PauliString(0, 3 << q, n), param_index=2 * s) for q in range(n - 1)])
        layers.append([Gate(PauliString(1 << q, 0, n), param_index=2 * s + 1) for q in range(n)])
    layers.reverse()
    for layer in layers:
        layer.reverse()
    return Circuit(layers, 2 * steps)


def all_z(n):
    return PauliTermSum({PauliString(0, 1 << q, n): 1.0 for q in range(n)})


def terms_of(ts):
    return [(t, c) for t, c in ts.items()]


def folder_state(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}


# --- numerical runs ------------------------------------------------------------------------------

NUMERICAL = {
    # algebra: (propagator, observable, long circuit, short circuit, cutoff)
    "pauli": lambda: (
        PauliPropagator,
        PauliTermSum({PauliString(0, 1 << 5, 30): 1.0, PauliString(1 << 7, 1 << 7, 30): 0.5}),
        pauli_random_circuit(30, 600),
        pauli_random_circuit(30, 40, seed=3),
        1e-3,
    ),
    "majorana": lambda: (
        MajoranaPropagator,
        MajoranaTermSum({MajoranaMonomial(0b11 << 10, 48): 1.0}),
        majorana_chain_circuit(24, 10),
        majorana_chain_circuit(24, 2, seed=5),
        1e-4,
    ),
}


@pytest.mark.parametrize("algebra", sorted(NUMERICAL))
def test_numerical_runs_stop_and_leave_everything_as_it_was(algebra, tmp_path):
    cls, obs, long_circuit, short_circuit, cutoff = NUMERICAL[algebra]()
    log, out, old = tmp_path / "run.jsonl", tmp_path / "terms.bin", tmp_path / "old.bin"
    old.write_bytes(b"an earlier file")
    log.write_bytes(b"an earlier log\n")
    prop = cls(truncation=CoefficientTruncator(cutoff), n_threads=4, logger=Logger(str(log)))
    before = terms_of(obs)
    untouched = folder_state(tmp_path)

    with interrupted():
        prop.expectation_value(obs, long_circuit, filename=str(out))
    with interrupted():
        prop.propagate(obs, long_circuit, filename=str(old))
    # The earlier log and file as they were, no new file, the observable as it was.
    assert folder_state(tmp_path) == untouched
    assert terms_of(obs) == before

    fresh = cls(truncation=CoefficientTruncator(cutoff), n_threads=4)
    again = prop.expectation_value(obs, short_circuit, filename=str(out))
    want = fresh.expectation_value(obs, short_circuit)
    assert (again.expectation_value, again.n_terms) == (want.expectation_value, want.n_terms)
    assert terms_of(prop.propagate(obs, short_circuit)) == terms_of(fresh.propagate(obs, short_circuit))
    assert log.exists() and out.exists()


def test_a_python_noise_model_is_not_called_after_ctrl_c():
    """One worker, so one pass of the model over every live term: the stop must come within that
    pass, not after it."""
    calls = []
    handled = []

    class Noise(GateNoiseModel):
        def damping_factor_term(self, kind, words, n_units, weight):
            calls.append(time.monotonic())
            if len(calls) == 1000:
                os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C, well inside the pass
            end = time.perf_counter() + 20e-6
            while time.perf_counter() < end:
                pass
            return 0.999

    def on_sigint(signum, frame):
        handled.append(time.monotonic())
        raise KeyboardInterrupt

    # One pass over 50000 terms takes over a second.
    rng = random.Random(7)
    obs = PauliTermSum({PauliString(rng.getrandbits(30), rng.getrandbits(30), 30): 1.0 for _ in range(50000)})
    prop = PauliPropagator(n_threads=1, noise=Noise())
    signal.signal(signal.SIGINT, on_sigint)
    try:
        with pytest.raises(KeyboardInterrupt):
            prop.expectation_value(obs, pauli_random_circuit(30, 5))
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    # The handler runs at the call's next poll; the model is not called for long after it.
    (t_handled,) = handled
    assert calls[-1] - t_handled < 0.1
    assert len(calls) < 50000


# --- surrogate builds and batches ----------------------------------------------------------------

SURROGATE = {
    "pauli": lambda: (
        PauliSurrogatePropagator,
        all_z(20),
        kicked_ising(20, 6),
        kicked_ising(20, 2),
        [0.3, -0.7, 1.1, 0.2],
    ),
    "majorana": lambda: (
        MajoranaSurrogatePropagator,
        MajoranaTermSum({MajoranaMonomial(0b11 << 4, 20): 1.0}),
        majorana_random_circuit(20, 60, 40),
        majorana_chain_circuit(10, 1, n_params=3),
        [0.3, -0.7, 1.1],
    ),
}


@pytest.mark.parametrize("algebra", sorted(SURROGATE))
def test_surrogate_builds_stop_and_leave_everything_as_it_was(algebra, tmp_path):
    cls, obs, long_circuit, short_circuit, params = SURROGATE[algebra]()
    log = tmp_path / "merges.jsonl"
    log.write_bytes(b"an earlier log\n")
    prop = cls(n_threads=4, logger=Logger(str(log)))
    before = terms_of(obs)
    untouched = folder_state(tmp_path)

    with interrupted():
        prop.build(obs, long_circuit)
    # The earlier log as it was, and nothing beside it.
    assert folder_state(tmp_path) == untouched
    assert terms_of(obs) == before

    model = prop.build(obs, short_circuit)
    want = cls(n_threads=4).build(obs, short_circuit)
    assert model.n_terms == want.n_terms
    assert model.evaluate(params) == want.evaluate(params)
    assert log.read_bytes() != b"an earlier log\n"


def test_batch_evaluation_stops_and_the_model_evaluates_as_before():
    model = PauliSurrogatePropagator(n_threads=4).build(all_z(12), kicked_ising(12, 5))
    rng = np.random.default_rng(1)
    small = rng.uniform(-3, 3, (40, 10)).tolist()
    want = model.evaluate_batch(small)

    with interrupted():
        model.evaluate_batch(rng.uniform(-3, 3, (40000, 10)).tolist())
    assert model.evaluate_batch(small) == want
    assert [model.evaluate(p) for p in small] == want


# --- hybrid contraction --------------------------------------------------------------------------


def random_mps(n, chi, seed):
    rng = np.random.default_rng(seed)
    shapes = [(1 if k == 0 else chi, 2, 1 if k == n - 1 else chi) for k in range(n)]
    return [rng.normal(size=s) + 1j * rng.normal(size=s) for s in shapes]


@pytest.mark.parametrize("n_terms, chi", [(20000, 24), (300, 64)], ids=["pool-sum", "inline-sum"])
def test_hybrid_contraction_stops(n_terms, chi):
    n = 40
    rng = random.Random(4)
    terms = {}
    while len(terms) < n_terms:
        terms[PauliString(rng.getrandbits(n), rng.getrandbits(n), n)] = rng.uniform(-1, 1)
    obs = PauliTermSum(terms)
    small = random_mps(n, 2, 7)
    want = hybrid_expectation(obs, small)
    big = random_mps(n, chi, 3)
    copies = [a.copy() for a in big]

    with interrupted():
        hybrid_expectation(obs, big)
    assert all(np.array_equal(a, b) for a, b in zip(big, copies))
    assert hybrid_expectation(obs, small) == want


# --- term files and model files ------------------------------------------------------------------


def write_term_file(path, n_terms, seed):
    """A Pauli term file of 64-qubit terms made directly from its layout (stored gzip blocks)."""
    rng = np.random.default_rng(seed)
    rec = np.zeros(n_terms, dtype=[("x", "<u8"), ("z", "<u8"), ("c", "<f8")])
    rec["x"] = rng.integers(0, 2**63, n_terms, dtype=np.uint64)
    rec["z"] = rng.integers(0, 2**63, n_terms, dtype=np.uint64)
    rec["c"] = rng.standard_normal(n_terms)
    packer = zlib.compressobj(0, zlib.DEFLATED, 31)
    data = packer.compress(struct.pack("<QQQ", n_terms, 16, 64) + rec.tobytes()) + packer.flush()
    path.write_bytes(data)
    return rec


@pytest.fixture(scope="module")
def term_file(tmp_path_factory):
    """A file of a million records (about a second to load or merge) and its records."""
    path = tmp_path_factory.mktemp("terms") / "source.bin"
    return path, write_term_file(path, 1_000_000, 11)


def test_term_files_stop_loading_and_saving(tmp_path, term_file):
    source, rec = term_file
    target, old = tmp_path / "target.bin", tmp_path / "old.bin"
    old.write_bytes(b"an earlier file")
    untouched = folder_state(tmp_path)

    with interrupted():
        PauliTermSum.from_file(str(source))
    loaded = PauliTermSum.from_file(str(source))
    assert len(loaded) == len(rec)
    assert loaded.norm_squared() == pytest.approx(float(np.sum(rec["c"] ** 2)), rel=1e-12)

    for path in (target, old):
        with interrupted():
            loaded.save(str(path))
    # The unnamed temporary files are gone with the cancelled saves; nothing else changed.
    assert folder_state(tmp_path) == untouched
    assert len(loaded) == len(rec)

    part = PauliTermSum(dict(list(loaded.items())[:1000]))
    part.save(str(target))
    assert terms_of(PauliTermSum.from_file(str(target))) == terms_of(part)


def test_merge_from_file_stops_between_records(term_file):
    source, rec = term_file

    def string(i):
        return PauliString(int(rec["x"][i]), int(rec["z"][i]), 64)

    ts = PauliTermSum()
    st = PauliTermStreamer.from_file(str(source))
    with interrupted():
        ts.merge_from_file(st)
    # The records merged before the signal, and only those, are in the sum.
    merged = len(ts)
    assert 0 < merged < len(rec)
    assert (ts[string(0)], ts[string(merged - 1)], ts[string(merged)]) == (rec["c"][0], rec["c"][merged - 1], 0.0)
    assert ts.norm_squared() == pytest.approx(float(np.sum(rec["c"][:merged] ** 2)), rel=1e-12)
    # The streamer stands at the first record left: merging again adds each of the rest once.
    ts.merge_from_file(st)
    assert len(ts) == len(rec)
    assert ts.norm_squared() == pytest.approx(float(np.sum(rec["c"] ** 2)), rel=1e-12)


def test_merge_from_file_stops_as_soon_with_long_keys(tmp_path):
    # 4000 records of one term on 2^19 qubits (128 KiB keys): half a GiB to read, in fewer
    # records than a count of records between checks would let by.
    n, times = 1 << 19, 4000
    record = bytes([1]) + bytes(n // 4 - 1) + struct.pack("<d", 1.0)
    path = tmp_path / "long.bin"
    path.write_bytes(gzip_pieces([(struct.pack("<QQQ", times, n // 4, n), 1), (record, times)]))
    ts = PauliTermSum()
    with interrupted():
        ts.merge_from_file(PauliTermStreamer.from_file(str(path)))
    assert 0 < ts[PauliString(1, 0, n)] < times


def test_merge_from_file_stops_in_the_read_past_the_last_record(tmp_path):
    # One record, then half a GiB of zeros in the member before its trailer: reading on to the
    # trailer takes most of a second, and a stop there leaves the streamer able to go on.
    path = tmp_path / "tail.bin"
    path.write_bytes(gzip_pieces([(struct.pack("<QQQ", 1, 2, 4) + bytes([1, 0]) + struct.pack("<d", 1.0), 1),
                                  (ZEROS_16M, 32)]))
    ts = PauliTermSum()
    st = PauliTermStreamer.from_file(str(path))
    with interrupted():
        ts.merge_from_file(st)
    assert terms_of(ts) == [(PauliString(1, 0, 4), 1.0)]
    try:
        ts.merge_from_file(st)
    except KeyboardInterrupt:
        pytest.fail("the stopped streamer stays stopped")
    assert terms_of(ts) == [(PauliString(1, 0, 4), 1.0)]
    with pytest.raises(StopIteration):
        next(st)


def gzip_member(head, zeros=0, payload=b"", level=1):
    packer = zlib.compressobj(level, zlib.DEFLATED, 31)
    parts = [packer.compress(head), packer.compress(payload)]
    chunk = bytes(1 << 20)
    while zeros > 0:
        parts.append(packer.compress(chunk[: min(zeros, len(chunk))]))
        zeros -= len(chunk)
    return b"".join(parts) + packer.flush()


def write_model_file(path, blocks, per_block, seed):
    """A model file of constant operations and terms with random signs, made from its layout."""
    rng = np.random.default_rng(seed)
    ops = [gzip_member(struct.pack("<Q", per_block), zeros=9 * per_block) for _ in range(blocks)]
    terms = np.zeros(per_block, dtype=[("sign", "<f8"), ("slot", "<u8")])
    term_blocks = []
    for _ in range(blocks):
        terms["sign"] = rng.standard_normal(per_block)
        term_blocks.append(gzip_member(b"", payload=terms.tobytes(), level=0))
    with open(path, "wb") as f:
        f.write(b"TXSM" + struct.pack("<IQ", 9, 0))
        for section in (ops, term_blocks):
            f.write(struct.pack("<Q", len(section)))
            f.write(b"".join(struct.pack("<Q", len(b)) for b in section))
            f.write(b"".join(section))


def test_model_files_stop_loading_and_saving(tmp_path):
    source, target, old = tmp_path / "source.bin", tmp_path / "target.bin", tmp_path / "old.bin"
    write_model_file(source, 4, 1_000_000, 5)
    old.write_bytes(b"an earlier file")
    untouched = folder_state(tmp_path)

    with interrupted(0.03):
        PauliSurrogateModel.load(str(source))
    model = PauliSurrogateModel.load(str(source))
    assert model.n_terms == 4_000_000

    for path in (target, old):
        with interrupted(0.03):
            model.save(str(path))
    assert folder_state(tmp_path) == untouched

    model.save(str(target))
    again = PauliSurrogateModel.load(str(target))
    assert (again.n_terms, again.evaluate([])) == (model.n_terms, model.evaluate([]))


# --- between the last sync and the placing -----------------------------------------------------

# A stand-in for Ctrl-C at an exact moment: preloaded into a child, it sends the process SIGINT
# right after the N-th call of one system function ("fsync:2", "renameat2:1") has returned.
SIGNAL_AFTER_CALL = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int calls;

static void signal_after(const char* name) {
  const char* want = getenv("SIGNAL_AFTER_CALL");
  size_t n = strlen(name);
  if (want && strncmp(want, name, n) == 0 && want[n] == ':' && ++calls == atoi(want + n + 1)) kill(getpid(), SIGINT);
}

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  int rc = real(fd);
  signal_after("fsync");
  return rc;
}

int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  int rc = real(olddir, oldname, newdir, newname, flags);
  signal_after("renameat2");
  return rc;
}
"""

PLACING_CHILD = r"""
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from tarvex import *
from test_interrupt import kicked_ising, pauli_random_circuit

case, log, terms = sys.argv[1:]
obs = PauliTermSum({PauliString(0, 1 << 5, 12): 1.0})
circuit = pauli_random_circuit(12, 30, seed=4)
try:
    if case == "run":
        PauliPropagator(n_threads=2).expectation_value(obs, circuit, filename=terms)
    elif case == "run with a log":
        PauliPropagator(n_threads=2, logger=Logger(log)).propagate(obs, circuit, filename=terms)
    elif case == "save":
        obs.save(terms)
    elif case == "build with a log":
        PauliSurrogatePropagator(logger=Logger(log)).build(obs, kicked_ising(12, 2))
    elif case == "model save":
        PauliSurrogatePropagator().build(obs, kicked_ising(12, 2)).save(terms)
    print("finished")
except KeyboardInterrupt:
    print("stopped")
"""


@pytest.fixture(scope="module")
def signal_after_call(tmp_path_factory):
    folder = tmp_path_factory.mktemp("signal")
    (folder / "signal_after_call.c").write_text(SIGNAL_AFTER_CALL)
    return build_shared_library([folder / "signal_after_call.c"], folder / "signal_after_call.so", "-ldl")


@pytest.mark.parametrize("case, outputs, when, kept", [
    # Ctrl-C during the last sync: nothing is put in place.
    ("run", ["terms"], "fsync:1", True),
    ("run with a log", ["log", "terms"], "fsync:2", True),
    ("save", ["terms"], "fsync:1", True),
    ("build with a log", ["log"], "fsync:1", True),
    ("model save", ["terms"], "fsync:1", True),
    # Ctrl-C once the first output is placed: the call's work is kept, and Python raises as usual.
    ("run with a log", ["log", "terms"], "renameat2:1", False),
], ids=["run", "run with a log", "save", "build with a log", "model save", "after the placing"])
def test_ctrl_c_after_the_last_sync_keeps_the_old_files(signal_after_call, case, outputs, when, kept, tmp_path):
    paths = {name: tmp_path / f"{name}.out" for name in ("log", "terms")}
    for path in paths.values():
        path.write_bytes(b"an earlier file")
    env = dict(os.environ, SIGNAL_AFTER_CALL=when,
               LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), signal_after_call])),
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    done = run_child([sys.executable, "-c", PLACING_CHILD, case, str(paths["log"]), str(paths["terms"])],
                     capture_output=True, text=True, env=env, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "stopped\n", "")
    for name in outputs:
        assert (paths[name].read_bytes() == b"an earlier file") == kept, name
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


# --- late in a large load ------------------------------------------------------------------------

# The child loads the term file once for each line it reads and reports how the load ended:
# "stopped T" with the monotonic time of the KeyboardInterrupt, or "loaded" with the sum's length,
# its norm (summed in row order) and the coefficients of the picked terms, all as float hex.
LATE_LOAD_CHILD = r"""
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
from tarvex import PauliString, PauliTermSum

path, picks = sys.argv[1], [PauliString(*map(int, p.split(":")), 64) for p in sys.argv[2:]]
while sys.stdin.readline():
    try:
        ts = PauliTermSum.from_file(path)
    except KeyboardInterrupt:
        print("stopped", time.monotonic(), flush=True)
        continue
    print("loaded", len(ts), ts.norm_squared().hex(), *(ts[p].hex() for p in picks), flush=True)
"""


def holds_open(pid, path):
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def mapped_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def load_in_child(child, path, event=None, delay=0.0):
    """Starts a load in the child. With an event, sends SIGINT `delay` seconds after it and answers
    the seconds from the signal to the child's KeyboardInterrupt and from the end of the read to the
    event. "read": every record is read (the child lets go of the file). "grown": after the read,
    the child's address space grows by over 1.5 GiB at once (the last doubling of the sum's key
    store, from 1 to 2 GiB). Without an event, answers what the child reports of the sum."""
    child.stdin.write("load\n")
    child.stdin.flush()
    if event is None:
        return child.stdout.readline().split()

    def wait_for(condition):
        while not condition():
            ended, _, _ = select.select([child.stdout], [], [], 0)
            assert not ended, f"the load ended before {event}: {child.stdout.readline().split()}"
            time.sleep(0.001)

    wait_for(lambda: holds_open(child.pid, path))
    wait_for(lambda: not holds_open(child.pid, path))
    read = time.monotonic()
    if event == "grown":
        sizes = [mapped_bytes(child.pid)]

        def grown_at_once():
            sizes[:] = [sizes[-1], mapped_bytes(child.pid)]
            return sizes[1] - sizes[0] > 3 << 29

        wait_for(grown_at_once)
    at = time.monotonic()
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    words = child.stdout.readline().split()
    assert words[:1] == ["stopped"], f"the load was not stopped: {words}"
    return float(words[1]) - sent, at - read


def test_ctrl_c_stops_late_in_a_large_load(tmp_path):
    """Ctrl-C while a load of 8 M records sizes its sum's index, fills the sum from the records it
    read or doubles the sum's key store (gigabytes) ends it within about half a second
    (STOP_WITHIN), what it built freed included; the next load gives the file's sum. The
    sanitizer's stage runs the same steps with one stop, at the smallest size that takes each of
    them in more than one piece: past 262144 records, where the records read double from 262144
    (two pieces of 16 MiB to move)."""
    path = tmp_path / "terms.bin"
    rec = write_term_file(path, 300_000 if SANITIZED else 8_000_000, 12)
    picks = [0, 1, len(rec) // 2, len(rec) - 1]
    with start_child([sys.executable, "-c", LATE_LOAD_CHILD, str(path)] +
                     [f"{rec['x'][i]}:{rec['z'][i]}" for i in picks],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as child:
        real = os.path.realpath(path)
        # Right after the read (the sum's index is sized); at size also in the key store's last
        # doubling, and late in the fill, with most of the sum built and all the records read held.
        latency, _ = load_in_child(child, real, "read")
        assert latency < STOP_WITHIN, f"stopped {latency:.2f} s after the signal sent at the end of the read"
        if not SANITIZED:
            latency, grown = load_in_child(child, real, "grown")
            assert latency < STOP_WITHIN, f"stopped {latency:.2f} s after the signal sent as the key store doubled"
            latency, _ = load_in_child(child, real, "read", 1.5 * grown)
            assert latency < STOP_WITHIN, f"stopped {latency:.2f} s after the signal sent late in the fill"
        # Nothing of the stopped loads stays behind: the next one gives every record, in file order.
        words = load_in_child(child, real)
        want = [float(np.cumsum(rec["c"] ** 2)[-1]).hex()] + [float(rec["c"][i]).hex() for i in picks]
        assert words == ["loaded", str(len(rec))] + want
        child.stdin.close()
        assert child.wait(60) == 0


# --- within one large step -----------------------------------------------------------------------

# The child runs one large call with a progress bar. Once the bar reports `tick` gates it arms the
# module's stop switch: with `at` = 0 the switch only counts the safe points from there to the
# end, which the child reports ("counted N"); otherwise the switch sends the process SIGINT at the
# at-th of them, a Ctrl-C at a chosen place in the step, and the child reports how the call ended:
# "stopped S" with the seconds from the signal to the KeyboardInterrupt, or "finished".
LARGE_STEP_CHILD = r"""
import signal, sys, time, types
signal.signal(signal.SIGINT, signal.default_int_handler)

from conftest import FakeBar
from tarvex import _native_core as nc

kind, out, threads, tick, at = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
size = [int(a) for a in sys.argv[6:]]

class Bar(FakeBar):
    def update(self, n):
        super().update(n)
        if sum(self.updates) >= tick and sum(self.updates) - n < tick:
            nc._stop_at_safe_point(at, signal.SIGINT)

tqdm, auto = types.ModuleType("tqdm"), types.ModuleType("tqdm.auto")
auto.tqdm, tqdm.auto = Bar, auto
sys.modules.update({"tqdm": tqdm, "tqdm.auto": auto})

from tarvex import CoefficientTruncator, PauliPropagator, PauliString, PauliSurrogatePropagator, PauliTermSum, Simplify
from circuits import Circuit, Gate

if kind == "gate":
    # Z on k of 64 qubits, then an X rotation on each: the last gate doubles the terms to 2^k, and
    # these are gathered and listed for the term file.
    n, (k,) = 64, size
    obs = PauliTermSum({PauliString(0, (1 << k) - 1, n): 1.0})
    circuit = Circuit([[Gate(PauliString(1 << q, 0, n), 0.3)] for q in range(k)], 0)
    prop = PauliPropagator(n_threads=threads, progress_bar=True)
    call = lambda: prop.expectation_value(obs, circuit, filename=out)
else:
    # Kicked Ising from Z on one qubit: at 16 qubits and 5 steps its last gates' flushes hold
    # millions of monomials.
    n, steps, site = size
    layers = []
    for s in range(steps):
        layers.append([Gate(PauliString(0, 3 << q, n), param_index=2 * s) for q in range(n - 1)])
        layers.append([Gate(PauliString(1 << q, 0, n), param_index=2 * s + 1) for q in range(n)])
    circuit = Circuit([list(reversed(layer)) for layer in reversed(layers)], 2 * steps)
    prop = PauliSurrogatePropagator(truncation=[CoefficientTruncator(1e-4), Simplify()], n_threads=threads,
                                    progress_bar=True)
    call = lambda: prop.build(PauliTermSum({PauliString(0, 1 << site, n): 1.0}), circuit)
try:
    call()
    print("counted" if at == 0 else "finished", nc._safe_points()[0], flush=True)
except KeyboardInterrupt:
    stopped = time.monotonic()
    print("stopped", stopped - nc._safe_points()[1], flush=True)
"""


def run_large_step(kind, threads, size, out, tick, at):
    """Runs the child (see LARGE_STEP_CHILD) and answers the words of its report."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    done = run_child([sys.executable, "-c", LARGE_STEP_CHILD, kind, str(out), str(threads), str(tick), str(at),
                      *map(str, size)], capture_output=True, text=True, env=env, timeout=300)
    assert (done.returncode, done.stderr) == (0, "")
    return done.stdout.split()


# (kind, threads, size, tick, places): Ctrl-C comes at these shares of the safe points that the
# call passes after its bar reports `tick` gates.
LARGE_STEPS = [
    # The last gate (4 M terms into 8 M), then the gathering and listing of its 8 M terms.
    ("gate", 2, [23], 22, [0.1]),
    ("gate", 2, [23], 23, [0.1, 0.4, 0.8]),
    # The flushes of the build's largest gates (simplification, pruning, sweeps, scans) on one
    # worker, where a flush is one long pass over every coefficient.
    ("build", 1, [16, 5, 2], 142, [0.2, 0.5, 0.8]),
]
# Under the sanitizer a timing at size tells nothing more: the same steps run at the least sizes
# whose steps still pass every safe point of the full-size ones, and the stop keeps its loose bound.
SANITIZED_LARGE_STEPS = [
    # 512 K terms into 1 M: each of the two partitions re-files an index of 2^19 slots (safe points
    # every 2^18), and 1 M terms of 64 qubits are gathered in two pieces and their rows zeroed in many.
    ("gate", 2, [20], 19, [0.1]),
    ("gate", 2, [20], 20, [0.1, 0.4, 0.8]),
    # 7 qubits, 4 steps, from Z on the middle one: each flush after gate 50 releases outboxes of
    # more than 16 expressions, prunes more than 256 coefficients and works past the grain of
    # every pass of the simplification.
    ("build", 1, [7, 4, 3], 50, [0.2, 0.5, 0.8]),
]


@pytest.mark.parametrize("kind, threads, size, tick, places", SANITIZED_LARGE_STEPS if SANITIZED else LARGE_STEPS,
                         ids=["gate", "gathering", "build"])
def test_ctrl_c_stops_within_one_large_step(kind, threads, size, tick, places, tmp_path):
    out = tmp_path / "terms.bin"
    out.write_bytes(b"an earlier file")
    words = run_large_step(kind, threads, size, tmp_path / "counted.bin", tick, 0)
    assert words[0] == "counted"
    counted = int(words[1])
    for place in places:
        at = max(1, round(place * counted))
        words = run_large_step(kind, threads, size, out, tick, at)
        assert words[0] == "stopped", f"the call was not stopped at safe point {at} of {counted} after tick {tick}"
        latency = float(words[1])
        assert latency < STOP_WITHIN, f"stopped {latency:.2f} s after the signal at safe point {at} of {counted}"
    assert out.read_bytes() == b"an earlier file"


def test_results_are_bit_identical_to_those_before_the_checks():
    """The checks change no order of work: a run whose store grows through millions of terms
    (its index tables re-filed, its final terms gathered in pieces) and a build whose flushes
    simplify and prune large graphs give exactly the values recorded before them.

    Under the sanitizer both are the least that still pass every such safe point: 1 M terms of 40
    qubits on two workers (an index of 2^19 slots re-filed per partition, the gathering and the
    blank rows in several pieces), and builds whose flushes work past every grain, one on one
    worker whose tape merges in more than one piece of 2^16 operations and one on two workers whose
    outboxes hold more than 16 expressions. Their values were recorded from the build that gives the
    full-size values above."""
    # (qubits, gates, workers, digest of the terms)
    n, k, threads, want = (40, 20, 2, "3f3aaa43d090bf4a") if SANITIZED else (24, 21, 3, "e29ac7f2f665068e")
    obs = PauliTermSum({PauliString(0, (1 << k) - 1, n): 1.0})
    circuit = Circuit([[Gate(PauliString(1 << q, 0, n), 0.3 + 0.01 * q)] for q in range(k)], 0)
    digest = hashlib.sha256()
    for t, c in PauliPropagator(n_threads=threads).propagate(obs, circuit).items():
        digest.update(repr(t).encode() + struct.pack("<d", c))
    assert digest.hexdigest()[:16] == want

    # (workers, kicked Ising qubits, steps, the qubit of the observable's Z, terms, values)
    full = (16, 5, 1, 5, ["0x1.9cd2ecc7fd830p-4", "0x1.60f22e3f23d61p-5", "-0x1.e6679ec485ce7p-10"])
    builds = [(1, 2, 10, 0, 1, ["-0x1.0ee16d4b90474p-3", "-0x1.038a563169f24p-3", "0x1.d219c3a7032b8p-5"]),
              (2, 6, 4, 2, 9, ["0x1.8299d91e39649p-2", "0x1.426e206a12b1fp-2", "0x1.0a95fd6c2cbe6p-2"])
              ] if SANITIZED else [(1, *full), (2, *full)]
    for threads, n, steps, site, n_terms, recorded in builds:
        observable = PauliTermSum({PauliString(0, 1 << site, n): 1.0})
        model = PauliSurrogatePropagator(truncation=[CoefficientTruncator(1e-4), Simplify()],
                                         n_threads=threads).build(observable, kicked_ising(n, steps))
        values = [model.evaluate([0.1 * i + 0.05 * j for i in range(2 * steps)]).hex() for j in range(3)]
        assert (model.n_terms, values) == (n_terms, recorded)
