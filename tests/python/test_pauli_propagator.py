import gzip
import inspect
import json
import math
import random
import re
import sys
import types

import numpy as np
import pytest

from tarvex import (
    CoefficientTruncator,
    FrequencyTruncator,
    GateNoiseModel,
    Logger,
    NativeNoiseModel,
    NativeTruncator,
    PauliPropagator,
    PauliString,
    PauliTermSum,
    PropagationResult,
    Simplify,
    TermBudget,
    TruncationPolicy,
    UniformNoiseModel,
    WeightTruncator,
)

from test_plugins import log, plugins  # noqa: F401  (fixtures)
from propagation_oracle import (
    Circuit,
    Gate,
    Reference,
    as_dict,
    density_expectation,
    heisenberg_matrix,
    observable_matrix,
    random_circuit,
    random_observable,
    statevector_expectation,
)

TOL = {"float64": 1e-10, "float32": 2e-4}


def n_gates(circuit):
    return sum(len(layer) for layer in circuit.layers)


class PerTermNoise(GateNoiseModel):
    """Uniform damping through the per-term protocol (turns Clifford batching off)."""

    def __init__(self, damping=0.0):
        self.damping = damping
        self.calls = 0

    def damping_factor_term(self, basis_kind, words, n_units, weight):
        self.calls += 1
        return math.exp(-self.damping * weight)


class WeightNoise(GateNoiseModel):
    def __init__(self, damping):
        self.damping = damping

    def damping_factor(self, term_weight, active_modes):
        return math.exp(-self.damping * term_weight)


# --- agreement with exact references ---------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_expectation_and_propagate_match_exact_references(dtype, n_threads):
    p = PauliPropagator(n_threads=n_threads)
    for seed in range(6):
        rng = random.Random(seed)
        n = rng.randint(1, 7)
        circuit = random_circuit(rng, n, n_layers=4, gates_per_layer=5)
        obs = random_observable(rng, n, 4, dtype=dtype)
        terms = as_dict(obs)
        state = rng.randrange(2**n)

        res = p.expectation_value(obs, circuit, initial_state=state)
        assert isinstance(res, PropagationResult)
        want = statevector_expectation(terms, circuit, n, state)
        assert res.expectation_value == pytest.approx(want, abs=TOL[dtype]), seed
        assert len(res.n_terms) == n_gates(circuit)

        out = p.propagate(obs, circuit)
        assert out.dtype == dtype
        got = observable_matrix(as_dict(out), n)
        assert np.allclose(got, heisenberg_matrix(terms, circuit, n), atol=TOL[dtype]), seed
        assert all(s.n_qubits == n for s, _ in out.items())


@pytest.mark.parametrize("n_threads", [1, 4])
def test_noise_matches_density_matrix(n_threads):
    for seed in range(4):
        rng = random.Random(100 + seed)
        n = rng.randint(2, 5)
        circuit = random_circuit(rng, n, n_layers=3, gates_per_layer=4, clifford_share=0.5)
        obs = random_observable(rng, n, 3)
        state = rng.randrange(2**n)
        want = density_expectation(as_dict(obs), circuit, n, 0.1, state)
        for model in (UniformNoiseModel(0.1), WeightNoise(0.1), PerTermNoise(0.1)):
            got = PauliPropagator(noise=model, n_threads=n_threads).expectation_value(obs, circuit, state)
            assert got.expectation_value == pytest.approx(want, abs=1e-10), (seed, type(model).__name__)


def test_clifford_batching_on_and_off_agree():
    # Identity per-term noise turns batching off without changing any value.
    rng = random.Random(7)
    n = 6
    circuit = random_circuit(rng, n, n_layers=6, gates_per_layer=4, clifford_share=0.8)
    obs = random_observable(rng, n, 5)
    batched = as_dict(PauliPropagator(n_threads=2).propagate(obs, circuit))
    plain = as_dict(PauliPropagator(n_threads=2, noise=PerTermNoise()).propagate(obs, circuit))
    keys = set(batched) | set(plain)
    for k in keys:
        assert batched.get(k, 0.0) == pytest.approx(plain.get(k, 0.0), abs=1e-12), k

    # A weight cutoff keeps both modes equal too: folds that would change weights are refused.
    a = as_dict(PauliPropagator(truncation=WeightTruncator(2), n_threads=2).propagate(obs, circuit))
    b = as_dict(PauliPropagator(truncation=WeightTruncator(2), n_threads=2, noise=PerTermNoise()).propagate(obs, circuit))
    for k in set(a) | set(b):
        assert a.get(k, 0.0) == pytest.approx(b.get(k, 0.0), abs=1e-12), k

    # Under a live-term floor the modes may differ (an unfolded quarter turn keeps its tiny cosine
    # rows, which count as live); each follows the reference of its mode.
    trunc = [WeightTruncator(2), TermBudget(50)]
    for noise, ref in ((None, Reference(weight_cutoff=2, min_terms=50)),
                       (PerTermNoise(), Reference(weight_cutoff=2, min_terms=50, damping=0.0, batching=False))):
        got = as_dict(PauliPropagator(truncation=trunc, noise=noise, n_threads=2).propagate(obs, circuit))
        want, _ = ref.run(as_dict(obs), circuit)
        for k in set(got) | set(want):
            assert got.get(k, 0.0) == pytest.approx(want.get(k, 0.0), abs=1e-12), k


def test_results_identical_across_register_widths():
    rng = random.Random(11)
    base = random_circuit(rng, 6, n_layers=4, gates_per_layer=4)
    obs_terms = [(s.x, s.z, c) for s, c in random_observable(rng, 6, 4).items()]
    want = statevector_expectation({(x, z): c for x, z, c in obs_terms}, base, 6, 0b101101)

    def placed(register):
        circuit = Circuit([[Gate(PauliString(g.generator.x, g.generator.z, register), g.angle) for g in layer]
                           for layer in base.layers])
        obs = PauliTermSum({PauliString(x, z, register): c for x, z, c in obs_terms})
        return obs, circuit

    single = PauliPropagator(n_threads=1)
    reference = None
    for register in (6, 32, 33, 64, 65, 128, 129, 300, 1025, 2048):
        obs, circuit = placed(register)
        value = single.expectation_value(obs, circuit, 0b101101).expectation_value
        items = [(s.x, s.z, c) for s, c in single.propagate(obs, circuit).items()]
        if reference is None:
            reference = (value, items)
            assert value == pytest.approx(want, abs=1e-10)
        assert (value, items) == reference, register

    # Many partitions, and the circuit straddling word boundaries: same values up to rounding.
    for qubits, register in (([29, 30, 31, 32, 33, 34], 40), ([60, 63, 64, 65, 127, 128], 129)):
        remap = lambda m: sum(1 << qubits[q] for q in range(6) if m >> q & 1)  # noqa: E731
        circuit = Circuit([[Gate(PauliString(remap(g.generator.x), remap(g.generator.z), register), g.angle)
                            for g in layer] for layer in base.layers])
        obs = PauliTermSum({PauliString(remap(x), remap(z), register): c for x, z, c in obs_terms})
        got = PauliPropagator(n_threads=3).expectation_value(obs, circuit, remap(0b101101))
        assert got.expectation_value == pytest.approx(want, abs=1e-10), register


@pytest.mark.parametrize("register", [40, 100, 300])
def test_heavy_keys_on_wide_registers_match_reference(register):
    # Strings of up to 30 qubits overflow the index rows' inline positions, and widen them.
    rng = random.Random(register)
    qubits = rng.sample(range(register), 36)
    circuit = random_circuit(rng, 36, n_layers=3, gates_per_layer=4, qubits=qubits, register=register,
                             max_weight=20)
    obs = random_observable(rng, 36, 3, qubits=qubits, register=register, max_weight=30)
    want, counts = Reference().run(as_dict(obs), circuit)
    p = PauliPropagator(n_threads=3)
    assert p.expectation_value(obs, circuit).n_terms == counts
    got = as_dict(p.propagate(obs, circuit))
    assert set(got) == set(want)
    for k, c in want.items():
        assert got[k] == pytest.approx(c, abs=1e-12)


# --- truncation, against the slow reference propagator ---------------------------------------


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


@pytest.mark.parametrize("truncation,settings,damping", TRUNCATION_CASES)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_truncation_matches_reference_propagator(truncation, settings, damping, dtype):
    for seed in range(3):
        rng = random.Random(1000 + seed)
        n = 7
        circuit = random_circuit(rng, n, n_layers=5, gates_per_layer=5, clifford_share=0.3)
        obs = random_observable(rng, n, 4, dtype=dtype)
        ref = Reference(damping=damping, **settings)
        want_terms, want_counts = ref.run(as_dict(obs), circuit)
        noise = UniformNoiseModel(damping) if damping is not None else None
        for n_threads in (1, 3):
            p = PauliPropagator(truncation=truncation, noise=noise, n_threads=n_threads)
            res = p.expectation_value(obs, circuit)
            assert res.n_terms == want_counts, (seed, n_threads)
            got = as_dict(p.propagate(obs, circuit))
            assert set(got) == set(want_terms)
            for k, c in want_terms.items():
                assert got[k] == pytest.approx(c, abs=TOL[dtype]), k
            cut = settings.get("coeff_cutoff")
            below = sum(1 for c in got.values() if cut is not None and abs(c) < cut)
            if dtype == "float64":
                assert res.terms_below_cutoff == below


def plugin_factor(weight, layer_index):
    """The test noise plug-ins' factor."""
    return 0.25 * (weight + 1) + layer_index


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
def test_native_plugins_match_reference(plugins, log, noise_lib, truncator_lib, reference):  # noqa: F811
    rng = random.Random(42)
    n = 6
    circuit = random_circuit(rng, n, n_layers=4, gates_per_layer=4, clifford_share=0.5)
    circuit.layers.append([])
    obs = random_observable(rng, n, 6)
    noise = NativeNoiseModel(plugins[noise_lib]) if noise_lib else None
    truncation = NativeTruncator(plugins[truncator_lib]) if truncator_lib else None
    want, counts = Reference(**reference).run(as_dict(obs), circuit)
    for n_threads in (1, 3):
        p = PauliPropagator(noise=noise, truncation=truncation, n_threads=n_threads)
        assert p.expectation_value(obs, circuit).n_terms == counts
        got = as_dict(p.propagate(obs, circuit))
        assert set(got) == set(want)
        for k, c in want.items():
            assert got[k] == pytest.approx(c, rel=1e-12, abs=1e-12), k
    if noise_lib == "noise_layer":
        # Weights 0..n for every layer, in processing order, without key words.
        calls = [line for line in log() if line.startswith("factor ")]
        layers = len(circuit.layers)
        assert len(calls) == 4 * (n + 1) * layers
        assert calls[: n + 2] == [
            f"factor state=null kind=0 words=null n_words=0 n_units={n} weight={w % (n + 1)} "
            f"layer={w // (n + 1)}/{layers}"
            for w in range(n + 2)
        ]


def test_gate_cutoff_suspended_below_floor_and_zero_rows_stay_live():
    # With Z on qubit 0 and a rotation about X: Z -> cos θ Z + sin θ Y; a tiny sine is held back
    # unless the floor suspends the cut.
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    circuit = Circuit([[Gate(PauliString(1, 0, 1), 1e-3)]])
    held = PauliPropagator(truncation=CoefficientTruncator(0.01)).expectation_value(obs, circuit)
    assert held.n_terms == [1]
    free = PauliPropagator(truncation=[CoefficientTruncator(0.01), TermBudget(2)]).expectation_value(obs, circuit)
    assert free.n_terms == [2]
    # θ = π/2 about Z kills the Z part of X only through the cosine: the row stays, with 6e-17.
    obs = PauliTermSum({PauliString(1, 0, 1): 1.0})
    circuit = Circuit([[Gate(PauliString(0, 1, 1), math.pi / 2)]])
    out = PauliPropagator(noise=PerTermNoise()).propagate(obs, circuit)
    assert len(out) == 2
    assert abs(out[PauliString(1, 0, 1)]) < 1e-15
    assert out[PauliString(1, 1, 1)] == pytest.approx(-1.0)


# --- result details ---------------------------------------------------------------------------


def test_expectation_value_details():
    obs = PauliTermSum({PauliString(0, 0b11, 2): 0.5, PauliString(0b01, 0, 2): 2.0})
    empty = Circuit([])
    p = PauliPropagator(n_threads=2)
    assert p.expectation_value(obs, empty).expectation_value == 0.5
    assert p.expectation_value(obs, empty, initial_state=0b01).expectation_value == -0.5
    assert p.expectation_value(obs, empty, 0).expectation_value == 0.5
    assert p.expectation_value(obs, empty, 0b11 << 100).expectation_value == 0.5
    assert p.expectation_value(obs, empty).n_terms == []
    # An observable emptied by truncation gives -0.0; propagate an empty term sum.
    gone = PauliPropagator(truncation=WeightTruncator(1)).expectation_value(
        PauliTermSum({PauliString(0, 0b11, 2): 1.0}), Circuit([[Gate(PauliString(1, 0, 2), 0.3)]]))
    assert gone.expectation_value == 0.0 and math.copysign(1.0, gone.expectation_value) == -1.0
    assert gone.n_terms == [0]
    assert len(PauliPropagator().propagate(PauliTermSum(), Circuit([[]]))) == 0
    assert p.expectation_value(obs, empty).sparse_key_bytes >= 128 * 2


# --- gate log -----------------------------------------------------------------------------------

GATE_RE = re.compile(
    r'\{"event":"gate","gate_idx":(\d+),"layer_idx":(\d+),"qiskit_gate_idx":(\d+|null),"terms":(\d+),'
    r'"ms_per_gate":(-?\d\.\d{3}e-?\d+)\}$'
)
TRUNC_RE = re.compile(
    r'\{"event":"truncation","gate_idx":(\d+),"layer_idx":(\d+),"qiskit_gate_idx":(\d+|null),'
    r'"trigger":"emit","truncation_model":"emit_gate","terms_before":(\d+),"terms_after":(\d+),'
    r'"terms_gained":(\d+),"terms_discarded":(\d+),"discarded_coeff_l1":(-?\d\.\d{6}e-?\d+),'
    r'"discarded_coeff_max":(-?\d\.\d{6}e-?\d+),"weight_cutoff":(\d+|null),"coeff_cutoff":(-?\d\.\d{6}e-?\d+),'
    r'"elapsed_ms":(-?\d\.\d{3}e-?\d+)\}$'
)
F4 = r"(\d+\.\d{4}|NaN)"
E6 = r"(\d\.\d{6}e-?\d+)"
PHASES_RE = re.compile(
    r'\{"event":"engine_phases","partitions":(\d+),"scan_s":' + E6 + r',"absorb_s":' + E6 + r',"claims_s":' + E6
    + r',"scan_occupancy":' + F4 + r',"absorb_occupancy":' + F4 + r',"claims_occupancy":' + F4
    + r',"terms":(\d+),"inline_positions":(\d+),"overflow_rows":(\d+),"overflow_share":' + F4
    + r',"visited":(\d+),"emitted":(\d+),"declined":(\d+),"emitted_share":' + F4 + r',"declined_share":' + F4
    + r',"exchange_hits":(\d+),"exchange_hit_share":' + F4 + r"\}$"
)


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n") and b" " not in data
    return data.decode("ascii").splitlines()


def test_gate_log_lines(tmp_path):
    rng = random.Random(5)
    n = 5
    circuit = random_circuit(rng, n, n_layers=3, gates_per_layer=4, clifford_share=0.3)
    circuit.layers.insert(1, [])
    circuit.layers[0][1].qiskit_gate_idx = None
    obs = random_observable(rng, n, 3)
    log = tmp_path / "run.jsonl"
    p = PauliPropagator(logger=Logger(str(log), log_every=2), truncation=[WeightTruncator(3),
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

    # A second run rewrites the file; without truncators the cutoffs print null and zero.
    p = PauliPropagator(logger=Logger(str(log)))
    p.propagate(obs, Circuit([[Gate(PauliString(1, 0, n), 0.4)]]))
    lines = read_lines(log)
    assert len(lines) == 3
    assert '"weight_cutoff":null,"coeff_cutoff":0.000000e0,' in lines[1]
    assert '"qiskit_gate_idx":null' in lines[0]


def test_gate_log_qiskit_index_forms(tmp_path):
    log = tmp_path / "q.jsonl"

    class G:
        def __init__(self, idx):
            self.generator = PauliString(1, 0, 1)
            self.angle = 1  # an int angle reads as 1.0
            if idx != "missing":
                self.qiskit_gate_idx = idx

    forms = [7, None, -1, 2**64, 1.5, "3", "missing", 2**64 - 1, True]
    circuit = types.SimpleNamespace(layers=[[G(f) for f in reversed(forms)]])
    PauliPropagator(logger=Logger(str(log))).propagate(PauliTermSum({PauliString(0, 1, 1): 1.0}), circuit)
    got = [json.loads(line)["qiskit_gate_idx"] for line in read_lines(log)[:-1:2]]
    assert got == [7, None, None, None, None, None, None, 2**64 - 1, 1]


def test_register_limit_and_log(tmp_path):
    log = tmp_path / "big.jsonl"
    big = PauliTermSum({PauliString(1, 0, 2049): 1.0})
    p = PauliPropagator(logger=Logger(str(log)))
    msg = "tarvex: 2049 qubits exceeds the engine's maximum of 2048"
    log.write_text("old\n")
    with pytest.raises(ValueError, match=re.escape(msg)):
        p.expectation_value(big, object())
    assert log.read_text() == "old\n"
    with pytest.raises(ValueError, match=re.escape(msg)):
        p.propagate(big, object())
    (line,) = read_lines(log)
    assert line == (
        '{"event":"engine_phases","partitions":0,"scan_s":0.000000e0,"absorb_s":0.000000e0,"claims_s":0.000000e0,'
        '"scan_occupancy":NaN,"absorb_occupancy":NaN,"claims_occupancy":NaN,"terms":0,"inline_positions":0,'
        '"overflow_rows":0,"overflow_share":0.0000,"visited":0,"emitted":0,"declined":0,"emitted_share":0.0000,'
        '"declined_share":0.0000,"exchange_hits":0,"exchange_hit_share":0.0000}'
    )
    edge = PauliTermSum({PauliString(1 << 2047, 0, 2048): 1.0})
    circuit = Circuit([[Gate(PauliString(0, 1 << 2047, 2048), 0.5)]])
    got = PauliPropagator().propagate(edge, circuit)
    assert as_dict(got) == pytest.approx({(1 << 2047, 0): math.cos(0.5), (1 << 2047, 1 << 2047): -math.sin(0.5)})


def test_log_and_term_file_failures(tmp_path):
    obs = PauliTermSum({PauliString(1, 0, 1): 1.0})
    circuit = Circuit([[Gate(PauliString(0, 1, 1), 0.3)]])
    out = tmp_path / "terms.bin"
    p = PauliPropagator(logger=Logger(str(tmp_path / "missing" / "log.jsonl")))
    for call in (lambda: p.propagate(obs, circuit, str(out)), lambda: p.expectation_value(obs, circuit, None, str(out))):
        with pytest.raises(OSError, match=r"No such file or directory \(os error 2\)"):
            call()
        assert not out.exists()
    with pytest.raises(OSError, match=r"\(os error \d+\)"):
        PauliPropagator().propagate(obs, circuit, str(tmp_path / "missing" / "t.bin"))


# --- term files ---------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_term_file_reads_back_as_propagate_result(tmp_path, dtype):
    rng = random.Random(3)
    circuit = random_circuit(rng, 6, n_layers=3, gates_per_layer=4)
    obs = random_observable(rng, 6, 4, dtype=dtype)
    p = PauliPropagator(n_threads=2)
    path = tmp_path / "prop.bin"
    out = p.propagate(obs, circuit, filename=str(path))
    back = PauliTermSum.from_file(str(path))
    assert back.dtype == "float64"
    assert as_dict(back) == as_dict(out)
    path2 = tmp_path / "ev.bin"
    res = p.expectation_value(obs, circuit, filename=str(path2))
    assert as_dict(PauliTermSum.from_file(str(path2))) == as_dict(out)
    assert res.expectation_value == pytest.approx(sum(c for (x, _), c in as_dict(out).items() if x == 0))

    # An empty final sum still writes a file: a header of three zero counts.
    empty = tmp_path / "empty.bin"
    PauliPropagator(truncation=WeightTruncator(0)).expectation_value(obs, circuit, filename=str(empty))
    assert gzip.decompress(empty.read_bytes()) == bytes(24)


# --- progress bar -------------------------------------------------------------------------------


class FakeBar:
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.updates = []
        self.postfixes = []
        self.closed = 0
        FakeBar.instances.append(self)

    def set_postfix(self, postfix, refresh=True):
        assert refresh is False
        self.postfixes.append(dict(postfix))

    def update(self, n):
        self.updates.append(n)

    def close(self):
        self.closed += 1


@pytest.fixture
def fake_tqdm(monkeypatch):
    FakeBar.instances = []
    pkg = types.ModuleType("tqdm")
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = FakeBar
    pkg.auto = auto
    monkeypatch.setitem(sys.modules, "tqdm", pkg)
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    return FakeBar


@pytest.mark.parametrize("every,total", [(3, 10), (5, 10), (0, 4), (4, 0)])
def test_progress_bar_drives_tqdm(fake_tqdm, every, total):
    circuit = Circuit([[Gate(PauliString(1 << (i % 3), 0, 3), 0.3) for i in range(total)]])
    obs = PauliTermSum({PauliString(0, 0b111, 3): 1.0})
    p = PauliPropagator(progress_bar=True, progress_every=every, n_threads=2)
    res = p.expectation_value(obs, circuit)
    (bar,) = fake_tqdm.instances
    assert bar.kwargs == {"total": total, "desc": "Propagating", "unit": "gate"}
    assert sum(bar.updates) == total and bar.closed == 1
    if total:
        assert bar.updates[0] == min(max(every, 1), total)
        assert bar.postfixes[0]["terms"] in res.n_terms
    else:
        assert bar.updates == []


def test_progress_bar_off_and_missing(monkeypatch, fake_tqdm):
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    circuit = Circuit([[Gate(PauliString(1, 0, 1), 0.3)]])
    PauliPropagator().expectation_value(obs, circuit)
    assert fake_tqdm.instances == []
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError):
        PauliPropagator(progress_bar=True).expectation_value(obs, circuit)
    PauliPropagator(progress_bar=False).propagate(obs, circuit)


def test_failed_run_closes_bar(fake_tqdm):
    class Failing(GateNoiseModel):
        def damping_factor_term(self, *args):
            raise ValueError("boom")

    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    circuit = Circuit([[Gate(PauliString(1, 0, 1), 0.3)]])
    with pytest.raises(ValueError, match="boom"):
        PauliPropagator(noise=Failing(), progress_bar=True).propagate(obs, circuit)
    assert fake_tqdm.instances[0].closed == 1


# --- the Python class -----------------------------------------------------------------------------


def test_signatures_and_docstrings():
    assert str(inspect.signature(PauliPropagator)) == (
        "(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, progress_bar=False, "
        "progress_every=1)"
    )
    methods = {
        "propagate": "($self, observable, circuit, filename=None)",
        "expectation_value": "($self, observable, circuit, initial_state=None, filename=None)",
        "set_noise": "($self, noise=None)",
        "set_truncation": "($self, truncation=None)",
    }
    for name, sig in methods.items():
        assert getattr(PauliPropagator, name).__text_signature__ == sig
    assert PauliPropagator.__doc__.startswith(
        "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n\n"
        "Arguments:\n    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
        "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
        "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
        "        symbolic-only FrequencyTruncator is rejected.\n"
    )
    assert PauliPropagator.propagate.__doc__ == (
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\nArguments:\n"
        "    observable: The Pauli observable to back-propagate.\n"
        "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
    )
    assert PauliPropagator.set_truncation.__doc__ == (
        "Replace the truncation pipeline (accepts the same forms as the\nconstructor's `truncation`)."
    )
    assert PauliPropagator.noise.__doc__ == "The noise model used during propagation, if any."
    assert PauliPropagator.truncators.__doc__ == "The active truncation pipeline as a list of truncator objects."


def test_settings_and_properties():
    p = PauliPropagator()
    assert p.noise is None and p.truncators == []
    model = UniformNoiseModel(0.5)
    p = PauliPropagator(model, TruncationPolicy(weight_cutoff=4), 0, None, False, False, 0)
    assert p.noise is model
    (t,) = p.truncators
    assert isinstance(t, WeightTruncator) and t.weight == 4
    assert p.truncators[0] is not p.truncators[0]
    kinds = [type(t) for t in PauliPropagator(truncation=TruncationPolicy(2, 0.1, 5)).truncators]
    assert kinds == [WeightTruncator, CoefficientTruncator, TermBudget]
    p.set_noise()
    assert p.noise is None
    p.set_truncation([WeightTruncator(weight=1), WeightTruncator(weight=None)])
    assert [t.weight for t in p.truncators] == [1, None]
    # The last weight truncator wins: no weight cutoff in force.
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    res = p.expectation_value(obs, Circuit([[Gate(PauliString(0b11, 0, 2), 0.3)]]))
    assert res.n_terms == [2]
    with pytest.raises(AttributeError):
        p.noise = None
    # A change to the noise object itself reaches the next run.
    n = 2
    obs = PauliTermSum({PauliString(0, 0b11, n): 1.0})
    p = PauliPropagator(noise=model)
    first = p.expectation_value(obs, Circuit([[]])).expectation_value
    model.damping = 1.0
    assert first == pytest.approx(math.exp(-1.0))
    assert p.expectation_value(obs, Circuit([[]])).expectation_value == pytest.approx(math.exp(-2.0))


ARG_ERRORS = [
    (dict(n_threads="2"), TypeError, "argument 'n_threads': "),
    (dict(n_threads=-1), OverflowError, ""),
    (dict(pin_threads=None), TypeError, "argument 'pin_threads': "),
    (dict(pin_threads=1), TypeError, "argument 'pin_threads': "),
    (dict(progress_bar=None), TypeError, "argument 'progress_bar': "),
    (dict(progress_every=None), TypeError, "argument 'progress_every': "),
    (dict(progress_every=-1), OverflowError, ""),
    (dict(logger=42), TypeError, "'int' object cannot be cast as 'Logger'"),
    (dict(truncation="abc"), TypeError, "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/"
     "WeightTruncator/TermBudget/Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None"),
    (dict(truncation=[WeightTruncator(3), 4]), TypeError, "truncation must be a truncator"),
    (dict(truncation=[WeightTruncator(weight=3), Simplify()]), ValueError,
     "FrequencyTruncator/Simplify only apply to surrogate propagation, use WeightTruncator / CoefficientTruncator "
     "/ TermBudget with the numerical propagator"),
    (dict(truncation=FrequencyTruncator(3)), ValueError, "FrequencyTruncator/Simplify only apply"),
]


@pytest.mark.parametrize("kwargs,exc,text", ARG_ERRORS)
def test_constructor_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        PauliPropagator(**kwargs)
    assert str(info.value).startswith(text)


def test_set_truncation_failure_keeps_previous():
    p = PauliPropagator(truncation=WeightTruncator(2))
    with pytest.raises(ValueError):
        p.set_truncation([WeightTruncator(weight=3), Simplify()])
    with pytest.raises(TypeError):
        p.set_truncation("abc")
    assert [t.weight for t in p.truncators] == [2]
    p.set_truncation(None)
    assert p.truncators == []


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def _gate(**kw):
    base = dict(generator=PauliString(1, 0, 2), angle=0.3)
    base.update(kw)
    return Obj(**{k: v for k, v in base.items() if v is not ...})


CIRCUIT_ERRORS = [
    (Obj(), AttributeError, "layers"),
    (Obj(layers="ab"), TypeError, ""),
    (Obj(layers=[[_gate()], "ab"]), TypeError, ""),
    (Obj(layers=[5]), TypeError, ""),
    (Obj(layers=7), TypeError, ""),
    (Obj(layers=[[_gate(generator=...)]]), AttributeError, "generator"),
    (Obj(layers=[[_gate(generator=(1, 0))]]), TypeError, "cannot be cast as 'PauliString'"),
    (Obj(layers=[[_gate(angle=...)]]), AttributeError, "angle"),
    (Obj(layers=[[_gate(angle="x")]]), TypeError, ""),
    (Obj(layers=[[_gate(), _gate(generator=PauliString(1 << 2, 0, 3))], [_gate()]]), ValueError,
     "tarvex: gate 1 acts on qubit 2 outside the observable's 2 qubits"),
    (Obj(layers=[[_gate(generator=PauliString(0, 1 << 70, 100))]]), ValueError,
     "tarvex: gate 0 acts on qubit 70 outside the observable's 2 qubits"),
]


@pytest.mark.parametrize("circuit,exc,text", CIRCUIT_ERRORS)
def test_circuit_protocol_errors(circuit, exc, text, fake_tqdm):
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    resolved = []

    class Noise(GateNoiseModel):
        def damping_factor(self, w, a):
            resolved.append(w)
            return 1.0

    p = PauliPropagator(noise=Noise(), progress_bar=True)
    for call in (lambda: p.propagate(obs, circuit), lambda: p.expectation_value(obs, circuit)):
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    assert resolved == [] and fake_tqdm.instances == []


def test_circuit_protocol_accepts_sequences_and_masks_beyond_own_count():
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    # Tuples at both levels; a generator bit beyond the generator's own qubit count does not act.
    circuit = Obj(layers=((_gate(generator=PauliString(1 | 1 << 5, 0, 2)),), ()))
    got = PauliPropagator().expectation_value(obs, circuit).expectation_value
    assert got == pytest.approx(math.cos(0.3))
    # A register of no qubits holds only the identity, which every gate leaves alone.
    ident = PauliTermSum({PauliString(0, 0, 0): 2.0})
    got = PauliPropagator().propagate(ident, Circuit([[Gate(PauliString(0b11, 0, 40), math.pi / 2)]]))
    assert as_dict(got) == {(0, 0): 2.0}


def test_call_argument_errors():
    p = PauliPropagator()
    circuit = Circuit([])
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    with pytest.raises(TypeError, match=r"^argument 'observable': "):
        p.propagate({}, circuit)
    with pytest.raises(TypeError, match=r"^argument 'filename': "):
        p.propagate(obs, circuit, 3)
    with pytest.raises(OverflowError):
        p.expectation_value(obs, circuit, initial_state=-1)
    with pytest.raises(AttributeError):
        p.expectation_value(obs, circuit, initial_state="1")
    with pytest.raises(TypeError):
        p.expectation_value(obs, circuit, None, None, 1)


def test_holds_while_a_run_is_in_progress():
    seen = {}
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})

    class Probe(GateNoiseModel):
        def damping_factor_term(self, basis_kind, words, n_units, weight):
            for name, call in (("set_noise", lambda: p.set_noise(None)), ("noise", lambda: p.noise),
                               ("set_truncation", lambda: p.set_truncation(None)),
                               ("run", lambda: p.propagate(obs, Circuit([]))),
                               ("add", lambda: obs.add(PauliString(1, 0, 1), 1.0))):
                try:
                    call()
                    seen[name] = None
                except RuntimeError as e:
                    seen[name] = str(e)
            seen["args"] = (basis_kind, words, n_units, weight)
            return -1.0

    p = PauliPropagator(noise=Probe())
    res = p.expectation_value(obs, Circuit([[]]))
    assert res.expectation_value == -1.0
    assert seen == {"set_noise": "Already borrowed", "noise": "Already mutably borrowed",
                    "set_truncation": "Already borrowed", "run": "Already borrowed", "add": "Already borrowed",
                    "args": (0, [2], 1, 1)}
    # The propagator is free again afterwards.
    p.set_noise(None)


def test_python_noise_callback_protocol_and_failures(tmp_path):
    calls = []

    class Words(GateNoiseModel):
        def damping_factor_term(self, basis_kind, words, n_units, weight):
            calls.append((basis_kind, list(words), n_units, weight))
            return 1  # an int factor is accepted

    obs = PauliTermSum({PauliString(1 << 69 | 1, 1 << 33, 70): 1.0})
    PauliPropagator(noise=Words()).expectation_value(obs, Circuit([[], []]))
    assert calls == [(0, [1, 8, 1 << 10, 0], 70, 3)] * 2

    log = tmp_path / "log.jsonl"
    log.write_text("keep\n")
    for result, exc in ((None, TypeError), ("x", TypeError)):
        class Bad(GateNoiseModel):
            def damping_factor_term(self, *a, _r=result):
                return _r

        with pytest.raises(exc):
            PauliPropagator(noise=Bad(), logger=Logger(str(log))).expectation_value(obs, Circuit([[]]))
    assert log.read_text() == "keep\n"
