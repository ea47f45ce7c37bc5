"""What both numerical propagators must do alike, each against its own exact references: dense
statevectors and density matrices (Pauli matrices, Jordan-Wigner matrices for Majorana monomials)
and the slow reference propagator with the engines' truncation rules."""

import json
import random

import numpy as np
import pytest

from tarvex import (
    CoefficientTruncator,
    Logger,
    NativeNoiseModel,
    NativeTruncator,
    PropagationResult,
    TermBudget,
    TruncationPolicy,
    UniformNoiseModel,
    WeightTruncator,
)

from gate_log_format import GATE_RE, PHASES_RE, TRUNC_RE, read_lines
from test_plugins import log, plugins  # noqa: F401  (fixtures)
from propagation_oracle import (
    ALGEBRAS,
    PerTermNoise,
    Reference,
    WeightNoise,
    density_expectation,
    heisenberg_matrix,
    observable_matrix,
    statevector_expectation,
)

TOL = {"float64": 1e-10, "float32": 2e-4}

algebras = pytest.mark.parametrize("alg", ALGEBRAS, ids=repr)


def n_gates(circuit):
    return sum(len(layer) for layer in circuit.layers)


def assert_same_terms(got, want, tol):
    for k in set(got) | set(want):
        assert got.get(k, 0.0) == pytest.approx(want.get(k, 0.0), abs=tol), k


@algebras
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_expectation_and_propagate_match_exact_references(alg, dtype, n_threads):
    p = alg.propagator(n_threads=n_threads)
    for seed in range(6):
        rng = random.Random(seed)
        n = rng.randint(*alg.sizes)
        circuit = alg.circuit(rng, n, n_layers=4, gates_per_layer=5)
        obs = alg.observable(rng, n, 4, dtype=dtype)
        terms = alg.terms(obs)
        state = rng.randrange(2**n)

        res = p.expectation_value(obs, circuit, initial_state=state)
        assert isinstance(res, PropagationResult)
        want = statevector_expectation(terms, circuit, n, state)
        assert res.expectation_value == pytest.approx(want, abs=TOL[dtype]), seed
        assert len(res.n_terms) == n_gates(circuit)

        out = p.propagate(obs, circuit)
        assert out.dtype == dtype
        got = observable_matrix(alg.terms(out), n)
        assert np.allclose(got, heisenberg_matrix(terms, circuit, n), atol=TOL[dtype]), seed
        assert all(alg.register(t) == n for t, _ in out.items())
        # The result's index finds every term it holds: adding each again lands on its own row.
        held = list(out.items())
        before = alg.terms(out)
        for t, c in held:
            out.add(t, c)
        assert len(list(out.items())) == len(held), seed
        assert alg.terms(out) == {k: 2 * c for k, c in before.items()}, seed


@algebras
@pytest.mark.parametrize("n_threads", [1, 4])
def test_noise_matches_density_matrix(alg, n_threads):
    # Damping by weight is single-qubit depolarising (for Majorana monomials in the qubit picture
    # of their Jordan-Wigner weight).
    for seed in range(4):
        rng = random.Random(100 + seed)
        n = rng.randint(2, min(alg.sizes[1], 5))
        circuit = alg.circuit(rng, n, n_layers=3, gates_per_layer=4, clifford_share=0.5)
        obs = alg.observable(rng, n, 3)
        state = rng.randrange(2**n)
        want = density_expectation(alg.terms(obs), circuit, n, 0.1, state)
        for model in (UniformNoiseModel(0.1), WeightNoise(0.1), PerTermNoise(0.1)):
            got = alg.propagator(noise=model, n_threads=n_threads).expectation_value(obs, circuit, state)
            assert got.expectation_value == pytest.approx(want, abs=1e-10), (seed, type(model).__name__)


@algebras
def test_clifford_batching_on_and_off_agree(alg):
    # Identity per-term noise turns batching off without changing any value; with a weight
    # reader, folds that would change weights are refused, so both modes stay equal.
    rng = random.Random(7)
    n = 5
    circuit = alg.circuit(rng, n, n_layers=6, gates_per_layer=4, clifford_share=0.8)
    obs = alg.observable(rng, n, 5)
    for truncation in (None, WeightTruncator(2), [WeightTruncator(3), CoefficientTruncator(1e-3)]):
        batched = alg.propagator(truncation=truncation, n_threads=2).propagate(obs, circuit)
        plain = alg.propagator(truncation=truncation, n_threads=2, noise=PerTermNoise()).propagate(obs, circuit)
        assert_same_terms(alg.terms(batched), alg.terms(plain), 1e-12)

    # Under a live-term floor the modes may differ (an unfolded quarter turn keeps its tiny cosine
    # rows, which count as live); each follows the reference of its mode.
    trunc = [WeightTruncator(2), TermBudget(50)]
    for noise, ref in ((None, Reference(weight_cutoff=2, min_terms=50, ops=alg.ops(n))),
                       (PerTermNoise(), Reference(weight_cutoff=2, min_terms=50, damping=0.0, batching=False,
                                                  ops=alg.ops(n)))):
        got = alg.propagator(truncation=trunc, noise=noise, n_threads=2).propagate(obs, circuit)
        want, _ = ref.run(alg.terms(obs), circuit)
        assert_same_terms(alg.terms(got), want, 1e-12)


TRUNCATION_CASES = [
    # (truncators, reference settings, noise damping)
    ([WeightTruncator(2)], dict(weight_cutoff=2), None),
    ([CoefficientTruncator(0.05)], dict(coeff_cutoff=0.05), None),
    ([CoefficientTruncator(0.05), TermBudget(12)], dict(coeff_cutoff=0.05, min_terms=12), None),
    ([WeightTruncator(3), CoefficientTruncator(0.02)], dict(weight_cutoff=3, coeff_cutoff=0.02), None),
    ([WeightTruncator(2), TermBudget(20)], dict(weight_cutoff=2, min_terms=20), None),
    ([CoefficientTruncator(0.05)], dict(coeff_cutoff=0.05), 0.2),
    ([WeightTruncator(2), CoefficientTruncator(0.01)], dict(weight_cutoff=2, coeff_cutoff=0.01), 0.1),
    ([TermBudget(5)], dict(min_terms=5), 0.3),
    (TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.03), dict(weight_cutoff=3, coeff_cutoff=0.03), None),
]


@algebras
@pytest.mark.parametrize("truncation,settings,damping", TRUNCATION_CASES)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_truncation_matches_reference_propagator(alg, truncation, settings, damping, dtype):
    for seed in range(3):
        rng = random.Random(1000 + seed)
        n = 6
        circuit = alg.circuit(rng, n, n_layers=5, gates_per_layer=5, clifford_share=0.3)
        obs = alg.observable(rng, n, 4, dtype=dtype)
        ref = Reference(damping=damping, ops=alg.ops(n), **settings)
        want_terms, want_counts = ref.run(alg.terms(obs), circuit)
        noise = UniformNoiseModel(damping) if damping is not None else None
        for n_threads in (1, 3):
            p = alg.propagator(truncation=truncation, noise=noise, n_threads=n_threads)
            res = p.expectation_value(obs, circuit)
            assert res.n_terms == want_counts, (seed, n_threads)
            got = alg.terms(p.propagate(obs, circuit))
            assert set(got) == set(want_terms)
            assert_same_terms(got, want_terms, TOL[dtype])
            cut = settings.get("coeff_cutoff")
            below = sum(1 for c in got.values() if cut is not None and abs(c) < cut)
            if dtype == "float64":
                assert res.terms_below_cutoff == below


def plugin_factor(weight, layer_index):
    """The test noise plug-ins' factor."""
    return 0.25 * (weight + 1) + layer_index


@algebras
@pytest.mark.parametrize(
    "noise_lib,truncator_lib,reference",
    [
        ("noise_layer", None, dict(factor=plugin_factor)),
        ("noise_keys", None, dict(factor=plugin_factor, batching=False)),
        ("noise_weight", None, dict(factor=lambda w, layer: plugin_factor(w, 0))),
        (None, "truncator_minimal", dict(keep=lambda w, c: w % 2 == 0)),
        (None, "truncator_full", dict(keep=lambda w, c: w % 2 == 0, batching=False)),
        ("noise_layer", "truncator_layer", dict(factor=plugin_factor, keep=lambda w, c: w % 2 == 0)),
    ],
)
def test_native_plugins_match_reference(alg, plugins, log, noise_lib, truncator_lib, reference):  # noqa: F811
    rng = random.Random(42)
    n = 6
    circuit = alg.circuit(rng, n, n_layers=4, gates_per_layer=4, clifford_share=0.5)
    circuit.layers.append([])
    obs = alg.observable(rng, n, 6)
    noise = NativeNoiseModel(plugins[noise_lib]) if noise_lib else None
    truncation = NativeTruncator(plugins[truncator_lib]) if truncator_lib else None
    want, counts = Reference(ops=alg.ops(n), **reference).run(alg.terms(obs), circuit)
    for n_threads in (1, 3):
        p = alg.propagator(noise=noise, truncation=truncation, n_threads=n_threads)
        assert p.expectation_value(obs, circuit).n_terms == counts
        got = alg.terms(p.propagate(obs, circuit))
        assert set(got) == set(want)
        for k, c in want.items():
            assert got[k] == pytest.approx(c, rel=1e-12, abs=1e-12), k
    if noise_lib == "noise_layer":
        # Weights 0..n for every layer, in processing order, without key words; n counts sites
        # for Majorana monomials.
        calls = [line for line in log() if line.startswith("factor ")]
        layers = len(circuit.layers)
        assert len(calls) == 4 * (n + 1) * layers
        assert calls[: n + 2] == [
            f"factor state=null kind={alg.basis_kind} words=null n_words=0 n_units={n} weight={w % (n + 1)} "
            f"layer={w // (n + 1)}/{layers}"
            for w in range(n + 2)
        ]


@algebras
def test_gate_log_lines(alg, tmp_path):
    rng = random.Random(5)
    n = 4
    circuit = alg.circuit(rng, n, n_layers=3, gates_per_layer=4, clifford_share=0.3)
    circuit.layers.insert(1, [])
    circuit.layers[0][1].qiskit_gate_idx = None
    obs = alg.observable(rng, n, 3)
    log = tmp_path / "run.jsonl"
    p = alg.propagator(logger=Logger(str(log), log_every=2), truncation=[WeightTruncator(3),
                       CoefficientTruncator(1e-3)], n_threads=2)
    res = p.expectation_value(obs, circuit)
    lines = read_lines(log)
    processing = [g for layer in reversed(circuit.layers) for g in reversed(layer)]
    layer_of = [li for li, layer in enumerate(reversed(circuit.layers)) for _ in layer]
    logged = list(range(0, len(processing), 2))
    assert len(lines) == 2 * len(logged) + 1
    for j, gi in enumerate(logged):
        gate = GATE_RE.match(lines[2 * j])
        trunc = TRUNC_RE.match(lines[2 * j + 1])
        assert gate and trunc, (lines[2 * j], lines[2 * j + 1])
        q = processing[gi].qiskit_gate_idx
        assert gate.groups()[:4] == (str(gi), str(layer_of[gi]), "null" if q is None else str(q), str(res.n_terms[gi]))
        t = trunc.groups()
        assert t[:3] == gate.groups()[:3]
        before, after, gained = int(t[3]), int(t[4]), int(t[5])
        assert after == before + gained == res.n_terms[gi]
        assert t[9:11] == ("3", "1.000000e-3")
        assert t[11] == gate.group(5)
        json.loads(lines[2 * j]), json.loads(lines[2 * j + 1])
    phases = PHASES_RE.match(lines[-1])
    assert phases, lines[-1]
    assert phases.group(1) == "2"
    assert int(phases.group(8)) == res.n_terms[-1]
    assert phases.group(9) == "6"  # inline positions for a weight cutoff of 3
    assert json.loads(lines[-1])["event"] == "engine_phases"

    # A second run rewrites the file; without truncators the cutoffs print null and zero, and the
    # rows hold one position per bit of the register (two per unit).
    p = alg.propagator(logger=Logger(str(log)))
    p.propagate(obs, alg.circuit(rng, n, n_layers=1, gates_per_layer=1))
    lines = read_lines(log)
    assert len(lines) == 3
    assert '"weight_cutoff":null,"coeff_cutoff":0.000000e0,' in lines[1]
    assert json.loads(lines[-1])["inline_positions"] == 2 * n
