import gzip
import inspect
import json
import math
import random
import re
import sys
import types

import pytest

from tarvex import (
    CoefficientTruncator,
    FrequencyTruncator,
    GateNoiseModel,
    Logger,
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

from gate_log_format import read_lines
from circuits import Circuit, Gate
from propagation_oracle import (
    PerTermNoise,
    Reference,
    as_dict,
    random_circuit,
    random_observable,
    statevector_expectation,
)

# --- agreement with exact references (the checks both propagators share: test_numerical_propagation.py)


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


# --- truncation -------------------------------------------------------------------------------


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
    # Bits past the generator's own qubit count act too.
    (Obj(layers=[[_gate(generator=PauliString(1 | 1 << 5, 0, 2))]]), ValueError,
     "tarvex: gate 0 acts on qubit 5 outside the observable's 2 qubits"),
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


def test_circuit_protocol_accepts_sequences():
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    # Tuples at both levels.
    circuit = Obj(layers=((_gate(),), ()))
    got = PauliPropagator().expectation_value(obs, circuit).expectation_value
    assert got == pytest.approx(math.cos(0.3))
    # A register of no qubits holds only the identity, which every gate leaves alone.
    ident = PauliTermSum({PauliString(0, 0, 0): 2.0})
    got = PauliPropagator().propagate(ident, Circuit([[Gate(PauliString(0b11, 0, 40), math.pi / 2)]]))
    assert as_dict(got) == {(0, 0): 2.0}


class LyingLength(list):
    """A list whose __len__ claims far more items than iterating it gives."""

    def __len__(self):
        return 2**62


def test_lengths_from_len_only_hint():
    rng = random.Random(8)
    circuit = random_circuit(rng, 5, n_layers=3, gates_per_layer=3)
    obs = random_observable(rng, 5, 4)
    lying = Obj(layers=LyingLength(LyingLength(layer) for layer in circuit.layers))
    p = PauliPropagator()
    assert p.expectation_value(obs, lying).expectation_value == p.expectation_value(obs, circuit).expectation_value
    assert as_dict(p.propagate(obs, lying)) == as_dict(p.propagate(obs, circuit))
    assert p.expectation_value(obs, Obj(layers=LyingLength())).expectation_value == p.expectation_value(obs, Circuit([])).expectation_value
    assert PropagationResult(1.0, LyingLength([3, 4])).n_terms == [3, 4]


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
