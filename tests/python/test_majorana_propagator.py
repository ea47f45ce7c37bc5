"""MajoranaPropagator against dense Jordan-Wigner matrices and the slow reference propagator.

The class shares its settings, holds, progress bar and file handling with PauliPropagator (tested
there), and test_numerical_propagation.py checks both against dense references and the reference
propagator; these tests cover what differs: the register in modes and sites, the Jordan-Wigner
weights every fold decision reads, the widths, and the class surface."""

import inspect
import math
import random
import re

import pytest

from tarvex import (
    CoefficientTruncator,
    GateNoiseModel,
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaTermSum,
    PauliString,
    PauliTermSum,
    Simplify,
    WeightTruncator,
)

from circuits import Circuit, Gate
from propagation_oracle import (
    MajoranaOps,
    PerTermNoise,
    Reference,
    jordan_wigner_weight,
    majorana_dict,
    random_majorana_circuit,
    random_majorana_observable,
    statevector_expectation,
)

M = MajoranaMonomial


# --- agreement with exact references (the checks both propagators share: test_numerical_propagation.py)


def assert_same_terms(got, want, tol):
    for k in set(got) | set(want):
        assert got.get(k, 0.0) == pytest.approx(want.get(k, 0.0), abs=tol), k


def test_weight_changing_quarter_turns_are_not_folded_under_a_weight_cutoff():
    # A quarter turn about γ1γ2 moves mode 1 to site 1: one site touched either way, but the
    # weight of γ0γ1 (Z on site 0) becomes 2. Under a weight cutoff of 1 it is not folded, so the
    # term's image is cut as it would be without batching.
    obs = MajoranaTermSum({M(0b11, 4): 1.0})
    circuit = Circuit([[Gate(M(0b110, 4), math.pi / 2)]])
    for noise in (None, PerTermNoise()):
        out = majorana_dict(MajoranaPropagator(truncation=WeightTruncator(1), noise=noise).propagate(obs, circuit))
        assert list(out) == [0b11] and abs(out[0b11]) < 1e-15
    # Without a weight reader the same turn is folded: the image γ0γ2 with its sign.
    assert majorana_dict(MajoranaPropagator().propagate(obs, circuit)) == {0b101: 1.0}


def test_results_identical_across_register_widths():
    rng = random.Random(11)
    n = 4
    base = random_majorana_circuit(rng, n, n_layers=4, gates_per_layer=4)
    obs_terms = majorana_dict(random_majorana_observable(rng, n, 4))
    state = 0b1011
    want = statevector_expectation(obs_terms, base, n, state)

    def placed(register, sites=range(n)):
        # Sites keep their order and pairing, so products, phases and Fock values are unchanged.
        def remap(mask):
            return sum(1 << (2 * sites[j // 2] + j % 2) for j in range(2 * n) if mask >> j & 1)

        circuit = Circuit([[Gate(M(remap(g.generator.modes), register), g.angle) for g in layer]
                           for layer in base.layers])
        obs = MajoranaTermSum({M(remap(k), register): c for k, c in obs_terms.items()})
        return obs, circuit, sum(1 << sites[k] for k in range(n) if state >> k & 1)

    single = MajoranaPropagator(n_threads=1)
    reference = None
    # W = 1, 1, 2, 2, 4, 8, 64 words by sites.
    for register in (8, 64, 66, 128, 130, 258, 4096):
        obs, circuit, s = placed(register)
        value = single.expectation_value(obs, circuit, s).expectation_value
        items = [(m.modes, c) for m, c in single.propagate(obs, circuit).items()]
        if reference is None:
            reference = (value, items)
            assert value == pytest.approx(want, abs=1e-10)
        assert (value, items) == reference, register

    # Many partitions, and sites straddling word boundaries: the same value up to rounding.
    for sites, register in (([30, 31, 32, 33], 70), ([31, 63, 64, 100], 210)):
        obs, circuit, s = placed(register, sites)
        got = MajoranaPropagator(n_threads=3).expectation_value(obs, circuit, s)
        assert got.expectation_value == pytest.approx(want, abs=1e-10), register


@pytest.mark.parametrize("n_sites", [14, 40, 150])
def test_long_monomials_overflow_and_widen_like_reference(n_sites):
    # Monomials of up to 30 modes overflow the 24 inline positions and widen the index rows.
    rng = random.Random(n_sites)
    modes = rng.sample(range(2 * n_sites), 28)
    circuit = random_majorana_circuit(rng, n_sites, n_layers=3, gates_per_layer=4, modes=modes, max_length=12)
    obs = random_majorana_observable(rng, n_sites, 3, modes=modes, max_length=28)
    want, counts = Reference(ops=MajoranaOps(n_sites)).run(majorana_dict(obs), circuit)
    p = MajoranaPropagator(n_threads=3)
    assert p.expectation_value(obs, circuit).n_terms == counts
    got = majorana_dict(p.propagate(obs, circuit))
    assert set(got) == set(want)
    assert_same_terms(got, want, 1e-12)


# --- registers, results and the circuit protocol ------------------------------------------------


def test_register_limits(tmp_path):
    log = tmp_path / "log.jsonl"
    log.write_text("old\n")
    p = MajoranaPropagator(logger=Logger(str(log)))
    for n_modes in (4098, 7):
        obs = MajoranaTermSum({M(1, n_modes): 1.0})
        msg = f"tarvex: {n_modes} modes exceeds the engine's maximum of 4096"
        for call in (lambda: p.propagate(obs, object()), lambda: p.expectation_value(obs, object())):
            with pytest.raises(ValueError, match=re.escape(msg)):
                call()
    assert log.read_text() == "old\n"

    # The largest register runs, and its last site behaves as site 0 of a one-site register.
    def last_site(n_modes):
        shift = n_modes - 2
        obs = MajoranaTermSum({M(1 << shift, n_modes): 1.0})
        out = MajoranaPropagator().propagate(obs, Circuit([[Gate(M(0b11 << shift, n_modes), 0.5)]]))
        return {m.modes >> shift: c for m, c in out.items()}

    assert last_site(4096) == last_site(2) == pytest.approx({0b01: math.cos(0.5), 0b10: math.sin(0.5)})


def test_gates_outside_the_register():
    obs = MajoranaTermSum({M(0b11, 4): 1.0})
    ok = Gate(M(0b110, 4), 0.3)
    cases = [
        (Circuit([[ok, Gate(M(1 << 4, 6), 0.3)], [ok]]), "tarvex: gate 1 acts on mode 4 outside the observable's 4 modes"),
        # Mask bits beyond the monomial's own mode count act as well.
        (Circuit([[Gate(M(0b1 | 1 << 70, 2), 0.3)]]), "tarvex: gate 0 acts on mode 70 outside the observable's 4 modes"),
    ]
    for circuit, msg in cases:
        for call in (MajoranaPropagator().propagate, MajoranaPropagator().expectation_value):
            with pytest.raises(ValueError, match=re.escape(msg)):
                call(obs, circuit)
    # A register of no modes holds only the identity, which every gate leaves alone.
    ident = MajoranaTermSum({M(0, 0): 2.0})
    out = MajoranaPropagator().propagate(ident, Circuit([[Gate(M(0b11, 40), math.pi / 2)]]))
    assert majorana_dict(out) == {0: 2.0}
    assert MajoranaPropagator().expectation_value(ident, Circuit([[]])).expectation_value == 2.0


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


CIRCUIT_ERRORS = [
    (Obj(layers="ab"), TypeError, "Can't extract `str` to `Vec`"),
    (Obj(layers=[[], "ab"]), TypeError, "Can't extract `str` to `Vec`"),
    (Obj(layers=[5]), TypeError, "'int' object cannot be cast as 'Sequence'"),
    # Gates are read from the last one backwards.
    (Obj(layers=[[Obj(), Obj(generator=PauliString(1, 0, 2), angle=0.3)]]), TypeError,
     "'PauliString' object cannot be cast as 'MajoranaMonomial'"),
    (Obj(layers=[[Obj(generator=M(1, 4))]]), AttributeError, "angle"),
]


@pytest.mark.parametrize("circuit,exc,text", CIRCUIT_ERRORS)
def test_circuit_protocol_errors(circuit, exc, text, fake_tqdm):
    obs = MajoranaTermSum({M(0b11, 4): 1.0})
    p = MajoranaPropagator(noise=PerTermNoise(), progress_bar=True)
    for call in (lambda: p.propagate(obs, circuit), lambda: p.expectation_value(obs, circuit)):
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    assert fake_tqdm.instances == []


def test_expectation_value_details(tmp_path):
    obs = MajoranaTermSum({M(0b11, 4): 0.5, M(0b1111, 4): 2.0})
    empty = Circuit([])
    p = MajoranaPropagator(n_threads=2)
    # A lone mode has Fock value 0, so an infinite coefficient makes the sum NaN.
    lone = MajoranaTermSum({M(0b11, 4): 0.5, M(0b1, 4): math.inf})
    assert math.isnan(p.expectation_value(lone, empty).expectation_value)
    # M(0b11) = -Z on site 0: -1 on an empty site, +1 on an occupied one; M(0b1111) = -Z0·Z1 likewise.
    for state, want in ((None, -0.5 - 2.0), (0, -0.5 - 2.0), (0b01, 0.5 + 2.0), (0b11, 0.5 - 2.0)):
        assert p.expectation_value(obs, empty, state).expectation_value == want
    # Everything truncated away: -0.0 and one count per gate; an empty observable likewise.
    circuit = Circuit([[Gate(M(0b110, 4), 0.3)], []])
    gone = MajoranaPropagator(truncation=CoefficientTruncator(10.0)).expectation_value(obs, circuit)
    assert math.copysign(1.0, gone.expectation_value) == -1.0 and gone.n_terms == [0]
    nothing = p.expectation_value(MajoranaTermSum(), Circuit([[Gate(M(0, 0), 0.3)] * 3]))
    assert math.copysign(1.0, nothing.expectation_value) == -1.0 and nothing.n_terms == [0, 0, 0]
    assert len(p.propagate(MajoranaTermSum(), Circuit([[]]))) == 0

    # The term file of a run reads back as its propagated terms.
    rng = random.Random(3)
    circuit = random_majorana_circuit(rng, 3, n_layers=3, gates_per_layer=3)
    obs = random_majorana_observable(rng, 3, 4, dtype="float32")
    out = p.propagate(obs, circuit)
    assert out.dtype == "float32"
    path = tmp_path / "ev.bin"
    p.expectation_value(obs, circuit, filename=str(path))
    assert majorana_dict(MajoranaTermSum.from_file(str(path))) == majorana_dict(out)


def test_noise_callback_sees_sites_and_key_words():
    calls = []

    class Words(GateNoiseModel):
        def damping_factor_term(self, basis_kind, words, n_units, weight):
            calls.append((basis_kind, list(words), n_units, weight))
            return 1  # an int factor is accepted

    for n_modes, mask, n_words in ((20, 0b1101, 1), (80, 1 << 70 | 1, 2), (140, 1 << 139 | 1 << 64, 4)):
        calls.clear()
        obs = MajoranaTermSum({M(mask, n_modes): 1.0})
        res = MajoranaPropagator(noise=Words()).expectation_value(obs, Circuit([[], []]))
        words = [(mask >> (64 * i)) & (2**64 - 1) for i in range(n_words)]
        assert calls == [(1, words, n_modes // 2, jordan_wigner_weight(mask, n_modes // 2))] * 2
        assert res.n_terms == []


# --- the Python class -----------------------------------------------------------------------------


def test_signatures_docstrings_and_settings():
    assert str(inspect.signature(MajoranaPropagator)) == (
        "(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, progress_bar=False, "
        "progress_every=1)"
    )
    assert MajoranaPropagator.__doc__ == (
        "Back-propagates Majorana observables through quantum circuits in the Heisenberg picture.\n\n"
        "Arguments:\n    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
        "    truncation: A list of truncators\n"
        "        (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
        "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
        "        symbolic-only FrequencyTruncator is rejected.\n"
        "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
        "    logger: Optional Logger for verbose JSON Lines event logging.\n"
        "    pin_threads: Bind each worker to its own CPU.\n"
        "    progress_bar: Draw a tqdm bar over the gate loop.\n"
        "    progress_every: Gates between progress bar ticks. Defaults to 1."
    )
    assert MajoranaPropagator.propagate.__doc__ == (
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\nArguments:\n"
        "    observable: The Majorana observable to back-propagate.\n"
        "    circuit: A MajoranaCircuit whose rotations are applied in reverse.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
    )
    assert MajoranaPropagator.expectation_value.__text_signature__ == (
        "($self, observable, circuit, initial_state=None, filename=None)"
    )
    assert MajoranaPropagator.expectation_value.__doc__ == (
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\nArguments:\n"
        "    observable: The Majorana observable.\n"
        "    circuit: A MajoranaCircuit applied to the reference state.\n"
        "    initial_state: Fock state as a bitstring integer.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
    )
    assert MajoranaPropagator.set_noise.__text_signature__ == "($self, noise=None)"
    assert not MajoranaPropagator.set_noise.__doc__ and not MajoranaPropagator.noise.__doc__

    assert MajoranaPropagator(pin_threads=False).truncators == []
    with pytest.raises(TypeError, match="^argument 'pin_threads': "):
        MajoranaPropagator(pin_threads=1)
    with pytest.raises(ValueError, match="^FrequencyTruncator/Simplify only apply"):
        MajoranaPropagator(truncation=Simplify())
    p = MajoranaPropagator(truncation=WeightTruncator(2))
    with pytest.raises(ValueError):
        p.set_truncation([WeightTruncator(weight=3), Simplify()])
    assert [t.weight for t in p.truncators] == [2]
    p.set_truncation()
    assert p.truncators == []
    with pytest.raises(TypeError, match="^argument 'observable': 'PauliTermSum' object cannot be cast as "
                                        "'MajoranaTermSum'"):
        p.expectation_value(PauliTermSum(), Circuit([]))
