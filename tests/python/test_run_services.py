import json
import os
import random
import sys
import types

import pytest

from tarvex import Logger, PauliPropagator, PauliString, PauliTermSum, UniformNoiseModel

from propagation_oracle import as_dict, random_circuit, random_observable


def partitions_of_run(tmp_path, **settings):
    log = tmp_path / "run.jsonl"
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    circuit = random_circuit(random.Random(1), 2, n_layers=1, gates_per_layer=2)
    PauliPropagator(logger=Logger(str(log)), **settings).propagate(obs, circuit)
    (phases,) = [e for e in map(json.loads, log.read_text().splitlines()) if e["event"] == "engine_phases"]
    return phases["partitions"]


def test_pool_size_follows_n_threads(tmp_path):
    cpus = os.sysconf("SC_NPROCESSORS_ONLN")
    for n_threads, expected in [(None, cpus), (0, cpus), (1, 1), (3, 3)]:
        assert partitions_of_run(tmp_path, n_threads=n_threads) == expected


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
