import errno
import json
import os
import random
import re
import subprocess
import sys
import types

import pytest

from tarvex import (
    GateNoiseModel,
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    PauliPropagator,
    PauliString,
    PauliSurrogatePropagator,
    PauliTermSum,
    UniformNoiseModel,
)

from circuits import Circuit, Gate
from propagation_oracle import as_dict, random_circuit, random_observable
from test_terms_outside_register import CountingNoise  # counts the factors a run resolves before its first gate


def partitions_of_run(tmp_path, **settings):
    log = tmp_path / "run.jsonl"
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    circuit = random_circuit(random.Random(1), 2, n_layers=1, gates_per_layer=2)
    PauliPropagator(logger=Logger(str(log)), **settings).propagate(obs, circuit)
    (phases,) = [e for e in map(json.loads, log.read_text().splitlines()) if e["event"] == "engine_phases"]
    return phases["partitions"]


def test_pool_size_follows_n_threads(tmp_path):
    cpus = len(os.sched_getaffinity(0))
    for n_threads, expected in [(None, cpus), (0, cpus), (1, 1), (3, 3)]:
        assert partitions_of_run(tmp_path, n_threads=n_threads) == expected


def test_the_default_worker_count_follows_the_cpu_mask(tmp_path):
    """A process that may run on one CPU (taskset, a batch scheduler, a container) gets one worker
    by default, whatever the machine has."""
    one_cpu = min(os.sched_getaffinity(0))
    script = f"""
import os, sys
os.sched_setaffinity(0, {{{one_cpu}}})
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import pathlib
from test_run_services import partitions_of_run
print(partitions_of_run(pathlib.Path({str(tmp_path)!r})), partitions_of_run(pathlib.Path({str(tmp_path)!r}), n_threads=3))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "1 3\n")


def test_noise_is_read_at_every_run():
    model = UniformNoiseModel(0.0)
    p = PauliPropagator(noise=model, n_threads=2)
    rng = random.Random(5)
    obs, circuit = random_observable(rng, 4, 3), random_circuit(rng, 4, n_layers=2, gates_per_layer=3)
    undamped = as_dict(p.propagate(obs, circuit))
    model.damping = 0.5
    damped = as_dict(p.propagate(obs, circuit))
    assert damped != undamped
    assert damped == as_dict(PauliPropagator(noise=UniformNoiseModel(0.5), n_threads=2).propagate(obs, circuit))


class BrokenBar:
    """A bar whose every call fails: the run must neither notice nor leak the errors."""

    instances = []

    def __init__(self, **kwargs):
        self.calls = []
        BrokenBar.instances.append(self)

    def set_postfix(self, postfix, refresh=True):
        self.calls.append("set_postfix")
        raise RuntimeError("postfix")

    def update(self, n):
        self.calls.append(("update", n))
        raise RuntimeError("update")

    def close(self):
        self.calls.append("close")
        raise RuntimeError("close")


def test_bar_errors_are_discarded(monkeypatch):
    BrokenBar.instances = []
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = BrokenBar
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    rng = random.Random(7)
    obs, circuit = random_observable(rng, 5, 4), random_circuit(rng, 5, n_layers=3, gates_per_layer=4)
    plain = PauliPropagator(n_threads=2).expectation_value(obs, circuit, 0b10110)
    got = PauliPropagator(progress_bar=True, progress_every=5, n_threads=2).expectation_value(obs, circuit, 0b10110)
    assert (got.expectation_value, got.n_terms) == (plain.expectation_value, plain.n_terms)
    (bar,) = BrokenBar.instances
    # The first tick refreshes; its failing set_postfix skips that refresh's update, and those
    # ticks are not handed over again. close passes what is still pending, then closes.
    assert bar.calls[0] == "set_postfix" and bar.calls[-1] == "close"
    assert bar.calls.count("close") == 1
    updates = [c[1] for c in bar.calls if isinstance(c, tuple)]
    assert sum(updates) <= 12 - 5


# --- output paths ---------------------------------------------------------------------------------

# algebra: (numerical class, surrogate class, term sum class, observable, generators inside the
# register, a generator outside it)
ALGEBRAS = {
    "pauli": lambda: (
        PauliPropagator, PauliSurrogatePropagator, PauliTermSum, PauliTermSum({PauliString(0, 0b11, 2): 1.0}),
        [PauliString(0b01, 0, 2), PauliString(0b10, 0b01, 2)], PauliString(0b100, 0, 3),
    ),
    "majorana": lambda: (
        MajoranaPropagator, MajoranaSurrogatePropagator, MajoranaTermSum, MajoranaTermSum({MajoranaMonomial(0b0011, 4): 1.0}),
        [MajoranaMonomial(0b0110, 4), MajoranaMonomial(0b1100, 4)], MajoranaMonomial(0b110000, 6),
    ),
}


class FailingNoise(GateNoiseModel):
    """Fails at the first layer's noise, in the middle of the run."""

    def damping_factor_term(self, *args):
        raise RuntimeError("noise fails")


def start(algebra, entry, gates=None, log=None, filename=None, noise=None):
    """Runs `entry` ("propagate", "expectation_value" or "build") with a bar and the given outputs."""
    numerical, surrogate, _, obs, inside, _ = ALGEBRAS[algebra]()
    circuit = Circuit([[Gate(g, 0.3 + 0.2 * i, param_index=i) for i, g in enumerate(gates or inside)]], 2)
    settings = dict(logger=Logger(str(log)) if log else None, progress_bar=True, n_threads=2)
    if entry == "build":
        return surrogate(**settings).build(obs, circuit)
    p = numerical(noise=noise, **settings)
    if entry == "propagate":
        return p.propagate(obs, circuit, filename=filename and str(filename))
    return p.expectation_value(obs, circuit, filename=filename and str(filename))


def terms_of(ts):
    return sorted((t.to_bytes(), c) for t, c in ts.items())


def folder_state(path):
    return {e.name: e.read_bytes() for e in sorted(path.iterdir()) if e.is_file()}


OUTPUT_CASES = [
    (algebra, entry, output)
    for algebra in sorted(ALGEBRAS)
    for entry in ("propagate", "expectation_value", "build")
    for output in ("logger", "filename")
    if (entry, output) != ("build", "filename")
]


@pytest.mark.parametrize("algebra, entry, output", OUTPUT_CASES)
def test_an_unusable_output_path_fails_before_the_run(tmp_path, fake_tqdm, algebra, entry, output):
    (tmp_path / "plain").write_bytes(b"a regular file")
    paths = [(tmp_path / "missing" / "out", errno.ENOENT), (tmp_path / "plain" / "out", errno.ENOTDIR)]
    if os.geteuid() != 0:  # root writes into any folder
        (tmp_path / "locked").mkdir(mode=0o555)
        paths.append((tmp_path / "locked" / "out", errno.EACCES))
    before = folder_state(tmp_path)
    for path, code in paths:
        noise = None if entry == "build" else CountingNoise()
        where = {"log": path} if output == "logger" else {"filename": path}
        with pytest.raises(OSError, match=f"^{re.escape(os.strerror(code))} \\(os error {code}\\)$"):
            start(algebra, entry, noise=noise, **where)
        # Refused before the noise model, the bar or any gate; nothing left behind.
        assert noise is None or noise.calls == 0
        assert fake_tqdm.instances == []
        assert folder_state(tmp_path) == before
        assert not any((tmp_path / d).exists() and list((tmp_path / d).iterdir()) for d in ("missing", "locked"))

    # A circuit the run cannot take is still reported first.
    gates = [ALGEBRAS[algebra]()[5]]
    with pytest.raises(ValueError, match="^tarvex: gate 0 acts on .* outside the observable's"):
        start(algebra, entry, gates=gates, **{"log" if output == "logger" else "filename": paths[0][0]})


@pytest.mark.parametrize("algebra", sorted(ALGEBRAS))
@pytest.mark.parametrize("entry", ["propagate", "expectation_value"])
def test_a_failed_run_leaves_its_outputs_as_they_were(tmp_path, fake_tqdm, algebra, entry):
    log, terms = tmp_path / "run.jsonl", tmp_path / "terms.bin"
    log.write_bytes(b"an earlier log\n")
    terms.write_bytes(b"earlier terms")
    before = folder_state(tmp_path)
    with pytest.raises(RuntimeError, match="^noise fails$"):
        start(algebra, entry, log=log, filename=terms, noise=FailingNoise())
    assert folder_state(tmp_path) == before

    # The same outputs, once a run succeeds: both replaced, nothing else beside them.
    start(algebra, entry, log=log, filename=terms)
    assert sorted(os.listdir(tmp_path)) == ["run.jsonl", "terms.bin"]
    events = [json.loads(line)["event"] for line in log.read_text().splitlines()]
    assert events == ["gate", "truncation"] * 2 + ["engine_phases"]
    sum_class = ALGEBRAS[algebra]()[2]
    assert terms_of(sum_class.from_file(str(terms))) == terms_of(start(algebra, "propagate"))
