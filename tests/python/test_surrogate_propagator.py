"""Surrogate propagators: compiled models checked against exact statevectors (Pauli) and
Jordan-Wigner matrices (Majorana) at random parameter values; settings, truncation forms, the
circuit protocol, the merge log and the progress bar."""

import inspect
import json
import math
import random
import sys

import pytest

from tarvex import (
    CoefficientTruncator,
    FrequencyTruncationPolicy,
    FrequencyTruncator,
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaSurrogateModel,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    NativeTruncator,
    PauliString,
    PauliSurrogateModel,
    PauliSurrogatePropagator,
    PauliTermSum,
    Simplify,
    TermBudget,
    TruncationPolicy,
    WeightTruncator,
)

from circuits import Circuit, Gate
from conftest import FakeBar
from propagation_oracle import (
    as_dict,
    majorana_dict,
    random_mask_pair,
    random_modes,
    random_majorana_observable,
    random_observable,
    statevector_expectation,
)
from test_plugins import plugins  # noqa: F401  (fixture)


def angles_of(circuit, params):
    """The circuit with every parameter replaced by its value (for the dense references)."""
    return [[(g.generator, g.angle if g.param_index is None else params[g.param_index]) for g in layer]
            for layer in circuit.layers]


FIXED = (math.pi / 2, -math.pi / 2, math.pi, 0.0, 0.7, -2.3)


def random_surrogate_circuit(rng, make_generator, n_layers, per_layer, n_params):
    layers = []
    for _ in range(n_layers):
        layer = []
        for _ in range(per_layer):
            if rng.random() < 0.4:
                layer.append(Gate(make_generator(), angle=rng.choice(FIXED)))
            else:
                layer.append(Gate(make_generator(), param_index=rng.randrange(n_params)))
        layers.append(layer)
    layers.insert(rng.randrange(len(layers)), [])
    return Circuit(layers, n_params)


def dense_value(terms, circuit, params, n, state):
    """The statevector value of the circuit with its parameters replaced by their values."""
    plain = Circuit([[Gate(g, a) for g, a in layer] for layer in angles_of(circuit, params)])
    return statevector_expectation(terms, plain, n, state)


def pauli_value(obs, circuit, params, n, state):
    return dense_value(as_dict(obs), circuit, params, n, state)


# --- agreement with exact references ---------------------------------------------------------------


@pytest.mark.parametrize("n_threads", [1, 3])
def test_pauli_models_match_statevectors(n_threads):
    n, n_params = 4, 3
    p = PauliSurrogatePropagator(n_threads=n_threads)
    for seed in range(5):
        rng = random.Random(seed)
        obs = random_observable(rng, n, 6, dtype="float32" if seed == 4 else "float64")
        circuit = random_surrogate_circuit(
            rng, lambda: PauliString(*random_mask_pair(rng, list(range(n)), 3), n), 4, 4, n_params)
        state = rng.randrange(1 << n)
        model = p.build(obs, circuit, state)
        assert isinstance(model, PauliSurrogateModel) and model.n_params == n_params
        sets = [[rng.uniform(-math.pi, math.pi) for _ in range(n_params)] for _ in range(4)]
        expected = [pauli_value(obs, circuit, s, n, state) for s in sets]
        assert model.evaluate_batch(sets) == [model.evaluate(s) for s in sets]
        assert model.evaluate_batch(sets) == pytest.approx(expected, abs=1e-10)


@pytest.mark.parametrize("n_threads", [1, 2])
def test_majorana_models_match_jordan_wigner(n_threads):
    sites, n_params = 3, 2
    p = MajoranaSurrogatePropagator(n_threads=n_threads)
    for seed in range(4):
        rng = random.Random(100 + seed)

        obs = random_majorana_observable(rng, sites, 5)
        circuit = random_surrogate_circuit(
            rng, lambda: MajoranaMonomial(random_modes(rng, list(range(2 * sites)), 4), 2 * sites), 4, 3, n_params)
        state = rng.randrange(1 << sites)
        model = p.build(obs, circuit, initial_state=state)
        assert isinstance(model, MajoranaSurrogateModel)
        for _ in range(3):
            params = [rng.uniform(-math.pi, math.pi) for _ in range(n_params)]
            assert model.evaluate(params) == pytest.approx(
                dense_value(majorana_dict(obs), circuit, params, sites, state), abs=1e-10)


def test_truncation_settings_reach_the_build():
    n = 3
    rng = random.Random(7)
    obs = random_observable(rng, n, 5)
    circuit = random_surrogate_circuit(rng, lambda: PauliString(*random_mask_pair(rng, [0, 1, 2], 2), n), 4, 3, 2)
    params = [0.3, -1.1]
    exact = pauli_value(obs, circuit, params, n, 0)

    def value(truncation):
        return PauliSurrogatePropagator(truncation=truncation).build(obs, circuit).evaluate(params)

    assert value(None) == pytest.approx(exact, abs=1e-12)
    # Simplification keeps every value; the last truncator of a kind wins, None included; a floor
    # above every live count suspends all pruning and removal.
    assert value(Simplify()) == pytest.approx(exact, abs=1e-12)
    assert value([WeightTruncator(0), WeightTruncator(None)]) == pytest.approx(exact, abs=1e-12)
    assert value([WeightTruncator(0), FrequencyTruncator(0), TermBudget(10**6)]) == pytest.approx(exact, abs=1e-12)
    assert value(FrequencyTruncationPolicy(max_frequency=0, min_terms=10**6)) == pytest.approx(exact, abs=1e-12)
    # Without trigonometric factors left the model no longer depends on the parameters.
    m = PauliSurrogatePropagator(truncation=FrequencyTruncationPolicy(max_frequency=0)).build(obs, circuit)
    assert m.evaluate([0.1, 0.2]) == m.evaluate([1.3, -2.0])
    # Weight 0 keeps only the identity; TruncationPolicy decomposes into the same truncators.
    ident = PauliTermSum({PauliString(0, 0, n): 0.5, PauliString(1, 0, n): 1.0})
    for t in (WeightTruncator(0), TruncationPolicy(weight_cutoff=0)):
        assert PauliSurrogatePropagator(truncation=t).build(ident, circuit).evaluate(params) == 0.5
    assert value(CoefficientTruncator(10.0)) == 0.0


def test_simplify_shrinks_the_model():
    n = 2
    obs = PauliTermSum({PauliString(0, 1, n): 1.0})
    gate = Gate(PauliString(1, 0, n), param_index=0)
    # The same rotation twice, then back: the expansion repeats like monomials.
    circuit = Circuit([[gate], [gate], [Gate(PauliString(1, 0, n), param_index=1)]], 2)
    plain = PauliSurrogatePropagator().build(obs, circuit)
    simple = PauliSurrogatePropagator(truncation=[Simplify(True)]).build(obs, circuit)
    assert simple.n_monomials <= plain.n_monomials
    for params in ([0.2, 0.4], [1.0, -1.0]):
        assert simple.evaluate(params) == pytest.approx(plain.evaluate(params), abs=1e-14)
        assert plain.evaluate(params) == pytest.approx(math.cos(2 * params[0] + params[1]), abs=1e-14)


def test_registers_odd_mode_counts_and_empty_inputs():
    # 64 and 66 modes: 32 and 33 sites. The last site k holds the observable γ_2k γ_2k+1,
    # rotated about γ_2k-1 γ_2k: its value is ±cos θ, the sign set by site k's occupation.
    for n_modes in (64, 66):
        k = n_modes // 2 - 1
        obs = MajoranaTermSum({MajoranaMonomial(0b11 << (2 * k), n_modes): 1.0})
        circuit = Circuit([[Gate(MajoranaMonomial(0b11 << (2 * k - 1), n_modes), param_index=0)]], 1)
        m = MajoranaSurrogatePropagator().build(obs, circuit)
        occupied = MajoranaSurrogatePropagator().build(obs, circuit, initial_state=1 << k)
        assert abs(m.evaluate([0.4])) == pytest.approx(math.cos(0.4))
        assert occupied.evaluate([0.4]) == -m.evaluate([0.4])
    # 33 qubits (two key words) and 1025 qubits (the widest keys).
    for n in (33, 1025):
        obs = PauliTermSum({PauliString(0, 1 << (n - 1), n): 1.0})
        circuit = Circuit([[Gate(PauliString(1 << (n - 1), 0, n), param_index=0)]], 1)
        assert PauliSurrogatePropagator().build(obs, circuit).evaluate([0.3]) == pytest.approx(math.cos(0.3))
    # No terms, no gates, only empty layers; initial_state None and 0 agree.
    p = PauliSurrogatePropagator()
    empty = p.build(PauliTermSum(), Circuit([[Gate(PauliString(1, 0, 1), param_index=0)]], 1))
    assert empty.n_terms == 0 and empty.evaluate([0.5]) == 0.0
    obs = PauliTermSum({PauliString(0, 1, 1): 0.5})
    for circuit in (Circuit([], 0), Circuit([[], []], 2)):
        assert p.build(obs, circuit).evaluate([0.0] * circuit.n_params) == 0.5
        assert p.build(obs, circuit, 1).evaluate([0.0] * circuit.n_params) == -0.5
    circuit = Circuit([[Gate(PauliString(1, 0, 1), param_index=0)]], 1)
    assert p.build(obs, circuit, None).evaluate([0.9]) == p.build(obs, circuit, 0).evaluate([0.9])


def test_a_model_declares_every_parameter_it_reads():
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    gates = [[Gate(PauliString(1, 0, 1), param_index=3)]]
    with pytest.raises(ValueError, match="^tarvex: gate 0 has param_index 3 but the circuit has n_params 1$"):
        PauliSurrogatePropagator().build(obs, Circuit(gates, 1))
    model = PauliSurrogatePropagator().build(obs, Circuit(gates, 4))
    assert model.n_params == 4
    with pytest.raises(ValueError, match="^params has 3 elements but model requires 4$"):
        model.evaluate([0.1] * 3)
    assert model.evaluate([0.0, 0.0, 0.0, 0.2]) == pytest.approx(math.cos(0.2))


def test_register_limits():
    circuit = Circuit([], 0)
    with pytest.raises(ValueError, match=r"^tarvex: 2049 qubits exceeds the engine's maximum of 2048$"):
        PauliSurrogatePropagator().build(PauliTermSum({PauliString(0, 1, 2049): 1.0}), circuit)
    assert PauliSurrogatePropagator().build(PauliTermSum({PauliString(0, 1, 2048): 1.0}), circuit).n_terms == 1
    with pytest.raises(ValueError, match=r"^tarvex: 4097 modes exceeds the engine's maximum of 4096$"):
        MajoranaSurrogatePropagator().build(MajoranaTermSum({MajoranaMonomial(3, 4097): 1.0}), circuit)


@pytest.mark.parametrize("n_modes", [1, 3, 7, 65, 4095])
def test_odd_mode_counts_are_refused_as_the_numerical_engine_refuses_them(n_modes, fake_tqdm):
    # The unpaired last mode belongs to no site: no model may give it a Fock value.
    obs = MajoranaTermSum({MajoranaMonomial(1 << (n_modes - 1), n_modes): 1.0})
    circuit = Circuit([[Gate(MajoranaMonomial(0b11, n_modes), param_index=0)]], 1)
    with pytest.raises(ValueError) as numerical:
        MajoranaPropagator().propagate(obs, circuit)
    with pytest.raises(ValueError) as surrogate:
        MajoranaSurrogatePropagator(progress_bar=True).build(obs, circuit)
    assert str(surrogate.value) == str(numerical.value) == (
        f"tarvex: {n_modes} modes exceeds the engine's maximum of 4096")
    assert fake_tqdm.instances == []


# --- the circuit protocol ---------------------------------------------------------------------------


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def _gate(**kw):
    base = dict(generator=PauliString(1, 0, 2), angle=0.3, param_index=None)
    base.update(kw)
    return Obj(**{k: v for k, v in base.items() if v is not ...})


CIRCUIT_ERRORS = [
    (Obj(layers=[]), AttributeError, "n_params"),
    (Obj(layers=[], n_params=-1), OverflowError, ""),
    (Obj(layers=[], n_params=1.5), TypeError, ""),
    (Obj(n_params=1), AttributeError, "layers"),
    (Obj(layers="ab", n_params=1), TypeError, ""),
    (Obj(layers=[[_gate()], "ab"], n_params=1), TypeError, ""),
    (Obj(layers=[[_gate(generator=...)]], n_params=1), AttributeError, "generator"),
    (Obj(layers=[[_gate(generator=MajoranaMonomial(1, 2))]], n_params=1), TypeError,
     "cannot be cast as 'PauliString'"),
    (Obj(layers=[[_gate(param_index=...)]], n_params=1), AttributeError, "param_index"),
    (Obj(layers=[[_gate(angle=...)]], n_params=1), AttributeError, "angle"),
    (Obj(layers=[[_gate(param_index=-1)]], n_params=1), OverflowError, ""),
    (Obj(layers=[[_gate(param_index=2**32)]], n_params=1), OverflowError, ""),
    (Obj(layers=[[_gate(), _gate(generator=PauliString(1 << 2, 0, 3))], [_gate()]], n_params=1), ValueError,
     "tarvex: gate 1 acts on qubit 2 outside the observable's 2 qubits"),
    (Obj(layers=[[_gate(generator=PauliString(1 | 1 << 5, 0, 2))]], n_params=1), ValueError,
     "tarvex: gate 0 acts on qubit 5 outside the observable's 2 qubits"),
    # A parameter index at or beyond n_params, counted in processing order.
    (Obj(layers=[[_gate(param_index=0), _gate(param_index=3)]], n_params=1), ValueError,
     "tarvex: gate 0 has param_index 3 but the circuit has n_params 1"),
    (Obj(layers=[[_gate(param_index=1)], [_gate(param_index=0)]], n_params=1), ValueError,
     "tarvex: gate 1 has param_index 1 but the circuit has n_params 1"),
    (Obj(layers=[[_gate(param_index=0)]], n_params=0), ValueError,
     "tarvex: gate 0 has param_index 0 but the circuit has n_params 0"),
]


@pytest.mark.parametrize("circuit,exc,text", CIRCUIT_ERRORS)
def test_circuit_protocol_errors(circuit, exc, text, fake_tqdm):
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    p = PauliSurrogatePropagator(progress_bar=True)
    with pytest.raises(exc) as info:
        p.build(obs, circuit)
    assert text in str(info.value)
    assert fake_tqdm.instances == []


def test_majorana_circuit_errors():
    obs = MajoranaTermSum({MajoranaMonomial(1, 4): 1.0})
    circuit = Circuit([[Gate(MajoranaMonomial(1, 4), param_index=0)], [Gate(MajoranaMonomial(1 << 5, 8))]], 1)
    with pytest.raises(ValueError, match="^tarvex: gate 0 acts on mode 5 outside the observable's 4 modes$"):
        MajoranaSurrogatePropagator().build(obs, circuit)
    with pytest.raises(TypeError, match="cannot be cast as 'MajoranaMonomial'"):
        MajoranaSurrogatePropagator().build(obs, Circuit([[Gate(PauliString(1, 0, 2))]], 0))
    with pytest.raises(ValueError, match="^tarvex: gate 0 has param_index 2 but the circuit has n_params 2$"):
        MajoranaSurrogatePropagator().build(obs, Circuit([[Gate(MajoranaMonomial(0b11, 4), param_index=2)]], 2))


def test_call_argument_errors():
    p = PauliSurrogatePropagator()
    circuit = Circuit([], 0)
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    with pytest.raises(TypeError, match=r"^argument 'observable': "):
        p.build(MajoranaTermSum(), circuit)
    with pytest.raises(TypeError, match=r"^argument 'observable': "):
        MajoranaSurrogatePropagator().build(obs, circuit)
    with pytest.raises(OverflowError):
        p.build(obs, circuit, initial_state=-1)
    with pytest.raises(AttributeError):
        p.build(obs, circuit, "1")
    with pytest.raises(TypeError):
        p.build(obs)


def test_gate_sequences_and_source_indexes(tmp_path):
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    gates = [_gate(generator=PauliString(1, 0, 1), param_index=0, qiskit_gate_idx=q)
             for q in (-1, 2.5, "x", None, 2**64 - 1)] + [_gate(generator=PauliString(1, 0, 1))]
    path = tmp_path / "log.jsonl"
    circuit = Obj(layers=(tuple(gates),), n_params=1)
    model = PauliSurrogatePropagator(logger=Logger(str(path))).build(obs, circuit)
    assert model.evaluate([0.1]) == pytest.approx(math.cos(0.3 + 5 * 0.1))
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    # Processing order: the last gate first.
    assert [r["qiskit_gate_idx"] for r in lines if r["event"] == "gate"] == [None, 2**64 - 1, None, None, None, None]


# --- settings ---------------------------------------------------------------------------------------


def test_signatures_and_docstrings():
    for cls in (PauliSurrogatePropagator, MajoranaSurrogatePropagator):
        assert str(inspect.signature(cls)) == (
            "(truncation=None, n_threads=None, logger=None, progress_bar=False, progress_every=1)")
        assert cls.build.__text_signature__ == "($self, observable, circuit, initial_state=None)"
        assert cls.set_truncation.__text_signature__ == "($self, truncation=None)"
        assert cls.truncators.__doc__ == "The active truncation pipeline as a list of truncator objects."
    assert PauliSurrogatePropagator.__doc__.startswith(
        "Back-propagates Pauli observables symbolically, producing a compiled model")
    assert MajoranaSurrogatePropagator.__doc__ == "Back-propagates Majorana observables symbolically."
    assert PauliSurrogatePropagator.build.__doc__.startswith(
        "Compile the observable back-propagated through the circuit into a SurrogateModel.")
    assert "A SurrogatePauliCircuit." in PauliSurrogatePropagator.build.__doc__
    assert "Fock state as a bitstring integer (default 0)." in PauliSurrogatePropagator.build.__doc__
    assert str(inspect.signature(FrequencyTruncationPolicy)) == "(max_frequency=None, weight_cutoff=None, min_terms=None)"
    assert FrequencyTruncationPolicy.max_frequency.__doc__ == (
        "Drop monomials with more than this many trig factors (None = no limit).")
    assert FrequencyTruncationPolicy.weight_cutoff.__doc__ == (
        "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit).")
    assert FrequencyTruncationPolicy.min_terms.__doc__ == "Live-term floor below which truncation is suppressed entirely."


def kinds(p):
    return [(type(t).__name__, next(iter(vars_of(t)))) for t in p.truncators]


def vars_of(t):
    for name in ("frequency", "weight", "min_terms", "coefficient", "enabled"):
        if hasattr(t, name):
            yield getattr(t, name)


def test_truncation_forms():
    assert PauliSurrogatePropagator().truncators == []
    assert kinds(PauliSurrogatePropagator(FrequencyTruncationPolicy(3, 2, 100))) == [
        ("FrequencyTruncator", 3), ("WeightTruncator", 2), ("TermBudget", 100)]
    assert kinds(PauliSurrogatePropagator(FrequencyTruncationPolicy(min_terms=5))) == [("TermBudget", 5)]
    assert kinds(PauliSurrogatePropagator(FrequencyTruncationPolicy(max_frequency=0))) == [("FrequencyTruncator", 0)]
    assert kinds(PauliSurrogatePropagator(FrequencyTruncationPolicy())) == []
    assert kinds(MajoranaSurrogatePropagator(TruncationPolicy(weight_cutoff=4))) == [("WeightTruncator", 4)]
    p = PauliSurrogatePropagator([FrequencyTruncator(2), Simplify(False), CoefficientTruncator(0.5)], 0, None, False, 0)
    assert kinds(p) == [("FrequencyTruncator", 2), ("Simplify", False), ("CoefficientTruncator", 0.5)]
    assert p.truncators[0] is not p.truncators[0]
    # The policy was copied: changing it later does not reach the propagator.
    policy = FrequencyTruncationPolicy(3)
    p = PauliSurrogatePropagator(policy)
    policy.max_frequency = 9
    assert kinds(p) == [("FrequencyTruncator", 3)]
    p.set_truncation(WeightTruncator(1))
    assert kinds(p) == [("WeightTruncator", 1)]
    p.set_truncation(None)
    assert p.truncators == []


TRUNCATION_TEXT = ("truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
                   "Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None")
NATIVE_TEXT = ("NativeTruncator only applies to numerical propagation, use it with "
               "PauliPropagator/MajoranaPropagator instead")

ARG_ERRORS = [
    (dict(n_threads="2"), TypeError, "argument 'n_threads': "),
    (dict(n_threads=-1), OverflowError, ""),
    (dict(pin_threads=True), TypeError, "unexpected keyword argument 'pin_threads'"),
    (dict(progress_bar=None), TypeError, "argument 'progress_bar': "),
    (dict(progress_bar=1), TypeError, "argument 'progress_bar': "),
    (dict(progress_every=None), TypeError, "argument 'progress_every': "),
    (dict(progress_every=-1), OverflowError, ""),
    (dict(logger=42), TypeError, "'int' object cannot be cast as 'Logger'"),
    (dict(truncation="abc"), TypeError, TRUNCATION_TEXT),
    (dict(truncation=[FrequencyTruncationPolicy(3)]), TypeError, TRUNCATION_TEXT),
]


@pytest.mark.parametrize("cls", [PauliSurrogatePropagator, MajoranaSurrogatePropagator])
@pytest.mark.parametrize("kwargs,exc,text", ARG_ERRORS)
def test_constructor_argument_errors(cls, kwargs, exc, text):
    with pytest.raises(exc) as info:
        cls(**kwargs)
    assert text in str(info.value)


def test_native_truncators_are_refused(plugins):
    native = NativeTruncator(plugins["truncator_minimal"])
    with pytest.raises(ValueError, match=f"^{NATIVE_TEXT}$"):
        PauliSurrogatePropagator(truncation=[WeightTruncator(2), native])
    p = MajoranaSurrogatePropagator(truncation=WeightTruncator(2))
    for bad in (native, [native], "abc"):
        with pytest.raises((ValueError, TypeError)):
            p.set_truncation(bad)
    assert kinds(p) == [("WeightTruncator", 2)]


def test_frequency_truncation_policy():
    p = FrequencyTruncationPolicy()
    assert repr(p) == "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, min_terms=None)"
    p = FrequencyTruncationPolicy(3, weight_cutoff=2**32 - 1, min_terms=0)
    assert (p.max_frequency, p.weight_cutoff, p.min_terms) == (3, 2**32 - 1, 0)
    p.weight_cutoff = None
    p.max_frequency = 2**64 - 1
    assert repr(p) == "FrequencyTruncationPolicy(max_frequency=18446744073709551615, weight_cutoff=None, min_terms=0)"
    for kwargs, exc in ((dict(weight_cutoff=2**32), OverflowError), (dict(max_frequency=-1), OverflowError),
                        (dict(min_terms=1.5), TypeError)):
        with pytest.raises(exc):
            FrequencyTruncationPolicy(**kwargs)
    with pytest.raises(TypeError, match="min_terms"):
        p.min_terms = "x"
    with pytest.raises(OverflowError):
        p.weight_cutoff = -1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del p.max_frequency
    assert (p.max_frequency, p.weight_cutoff, p.min_terms) == (2**64 - 1, None, 0)
    assert p != FrequencyTruncationPolicy() and p == p

    with pytest.raises(TypeError):  # the class takes no Python subclasses

        class Sub(FrequencyTruncationPolicy):
            pass


# --- merge log ----------------------------------------------------------------------------------------


def test_merge_log(tmp_path):
    path = tmp_path / "build.jsonl"
    obs = PauliTermSum({PauliString(0, 1, 3): 1.0, PauliString(0, 2, 3): 0.5})
    gates = [[Gate(PauliString(1 << (i % 3), 0, 3), param_index=i % 2, qiskit_gate_idx=i)] for i in range(7)]
    p = PauliSurrogatePropagator(truncation=[CoefficientTruncator(0.001), WeightTruncator(2)], n_threads=2,
                                 logger=Logger(str(path), log_every=3))
    p.build(obs, Circuit(gates, 2))
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert [r["event"] for r in lines] == ["gate"] * 3 + ["surrogate_merge"] * 3 + ["engine_phases"]
    assert [r["gate_idx"] for r in lines[:6]] == [0, 3, 6] * 2
    assert [r["qiskit_gate_idx"] for r in lines[:3]] == [6, 3, 0]
    assert list(lines[0]) == ["event", "gate_idx", "layer_idx", "qiskit_gate_idx", "terms", "monomials", "ms_per_gate"]
    merge = lines[3]
    assert list(merge) == ["event", "gate_idx", "layer_idx", "qiskit_gate_idx", "trigger", "terms_before",
                           "terms_after", "terms_discarded", "monomials_before", "monomials_after",
                           "monomials_discarded", "frequency", "weight", "coefficient", "elapsed_ms"]
    assert (merge["trigger"], merge["frequency"], merge["weight"], merge["coefficient"]) == ("emit", None, 2, 0.001)
    assert '"coefficient":1.000000e-3,' in path.read_text()
    assert merge["monomials_before"] == 2 and merge["terms_discarded"] == 0
    phases = lines[-1]
    assert phases["partitions"] == 2 and phases["declined"] == 0 and phases["claims_s"] == 0.0
    assert phases["terms"] == lines[2]["terms"]

    # A build without gates rewrites the file with the phases line alone.
    PauliSurrogatePropagator(logger=Logger(str(path))).build(obs, Circuit([], 0))
    (only,) = path.read_text().splitlines()
    assert json.loads(only)["event"] == "engine_phases"
    # An unwritable log raises before the build, and no model is returned.
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        PauliSurrogatePropagator(logger=Logger(str(tmp_path / "missing" / "log"))).build(obs, Circuit([], 0))


# --- progress bar and concurrent use ------------------------------------------------------------------


@pytest.mark.parametrize("every,total", [(3, 7), (1, 2), (0, 3), (4, 0)])
def test_progress_bar(fake_tqdm, every, total):
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    circuit = Circuit([[Gate(PauliString(1, 0, 2), param_index=0) for _ in range(total)]], 1)
    PauliSurrogatePropagator(progress_bar=True, progress_every=every, n_threads=2).build(obs, circuit)
    (bar,) = fake_tqdm.instances
    assert bar.kwargs == {"total": total, "desc": "Propagating", "unit": "gate"}
    assert sum(bar.updates) == total and bar.closed == 1
    if total:
        assert set(bar.postfixes[0]) == {"terms", "mono"}
        assert bar.postfixes[0]["terms"] == 2


def test_holds_while_a_build_is_in_progress(fake_tqdm, monkeypatch):
    seen = {}
    obs = PauliTermSum({PauliString(0, 1, 1): 1.0})
    p = PauliSurrogatePropagator(progress_bar=True)

    def probe(n):
        for name, call in (("set_truncation", lambda: p.set_truncation(None)), ("truncators", lambda: p.truncators),
                           ("build", lambda: p.build(obs, Circuit([], 0))),
                           ("add", lambda: obs.add(PauliString(1, 0, 1), 1.0))):
            try:
                call()
                seen[name] = None
            except RuntimeError as e:
                seen[name] = str(e)

    class ProbeBar(FakeBar):
        def update(self, n):
            probe(n)

    monkeypatch.setattr(sys.modules["tqdm.auto"], "tqdm", ProbeBar)
    p.build(obs, Circuit([[Gate(PauliString(1, 0, 1), param_index=0)]], 1))
    assert seen == {"set_truncation": "Already borrowed", "truncators": "Already mutably borrowed",
                    "build": "Already borrowed", "add": "Already borrowed"}
    p.set_truncation(None)
