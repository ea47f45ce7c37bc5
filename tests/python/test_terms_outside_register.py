"""A term sum keeps key bits beyond its register, but every road that keeps only the register
(term files, the numerical propagators, the surrogate builds, the hybrid contraction) refuses such
a sum before it writes or runs anything, instead of folding the term into another one. A gate
generator's every set bit acts, also past its own unit count: one outside the observable's register
is refused the same way, and one inside it acts there."""

import math
import os

import numpy as np
import pytest

from tarvex import (
    GateNoiseModel,
    Logger,
    MajoranaMonomial as M,
    MajoranaPropagator,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    PauliPropagator,
    PauliString as P,
    PauliSurrogatePropagator,
    PauliTermSum,
    hybrid_expectation,
)

from circuits import Circuit, Gate
from propagation_oracle import as_dict, heisenberg_matrix, majorana_dict, observable_matrix, statevector_expectation


class CountingNoise(GateNoiseModel):
    def __init__(self):
        self.calls = 0

    def damping_factor(self, weight, active):
        self.calls += 1
        return 1.0


# (sum class, [(term, coeff) added in order], gate generator inside the register, message)
SUMS = {
    # X0 and X0·X40 on 4 qubits: the second would be saved, run and built as X0.
    "pauli": (PauliTermSum, [(P(1, 0, 4), 1.0), (P(1 | 1 << 40, 0, 80), 2.0)], P(0, 1, 4),
              "tarvex: term 1 acts on qubit 40 outside the observable's 4 qubits"),
    # The first such row, and its lowest outside qubit whichever plane holds it.
    "pauli-planes": (PauliTermSum, [(P(2, 0, 8), 1.0), (P(1 << 50, 1 << 45, 64), 1.0), (P(1 << 9, 0, 8), 1.0)],
                     P(0, 1, 8), "tarvex: term 1 acts on qubit 45 outside the observable's 8 qubits"),
    # A register of no qubits holds only the identity.
    "pauli-empty-register": (PauliTermSum, [(P(0, 0, 0), 1.0), (P(1, 0, 0), 1.0)], P(0, 0, 0),
                             "tarvex: term 1 acts on qubit 0 outside the observable's 0 qubits"),
    "majorana": (MajoranaTermSum, [(M(0b11, 4), 1.0), (M(0b11 | 1 << 40, 80), 2.0)], M(0b110, 4),
                 "tarvex: term 1 acts on mode 40 outside the observable's 4 modes"),
    "majorana-first-row": (MajoranaTermSum, [(M(1 << 6 | 1, 6), 1.0), (M(0b11, 6), 1.0)], M(0b110, 6),
                           "tarvex: term 0 acts on mode 6 outside the observable's 6 modes"),
}


def make_sum(case, dtype):
    cls, terms, _, _ = SUMS[case]
    ts = cls(dtype=dtype)
    for term, c in terms:
        ts.add(term, c)
    return ts


def run_numerical(ts, gate, tmp_path, expectation):
    noise = CountingNoise()
    prop = (PauliPropagator if isinstance(ts, PauliTermSum) else MajoranaPropagator)(
        noise=noise, logger=Logger(str(tmp_path / "gates.jsonl")), progress_bar=True)
    circuit = Circuit([[Gate(gate, 0.3)]])
    try:
        if expectation:
            prop.expectation_value(ts, circuit, filename=str(tmp_path / "out.bin"))
        else:
            prop.propagate(ts, circuit, filename=str(tmp_path / "out.bin"))
    finally:
        assert noise.calls == 0


def build(ts, gate, tmp_path):
    cls = PauliSurrogatePropagator if isinstance(ts, PauliTermSum) else MajoranaSurrogatePropagator
    cls(logger=Logger(str(tmp_path / "merges.jsonl")), progress_bar=True).build(
        ts, Circuit([[Gate(gate, param_index=0)]], 1))


def product_state(bits, n):
    """MPS site tensors of the basis state whose qubit q is bit q of bits."""
    return [np.array([1 - (bits >> q & 1), bits >> q & 1], dtype=complex).reshape(1, 2, 1) for q in range(n)]


def contract(ts, gate, tmp_path):
    n = ts.items()[0][0].n_qubits  # every term comes back on the sum's register
    hybrid_expectation(ts, product_state(0, n))


ROADS = {
    "save": lambda ts, gate, tmp_path: ts.save(str(tmp_path / "terms.bin")),
    "propagate": lambda ts, gate, tmp_path: run_numerical(ts, gate, tmp_path, False),
    "expectation_value": lambda ts, gate, tmp_path: run_numerical(ts, gate, tmp_path, True),
    "build": build,
    "hybrid_expectation": contract,
}
PAULI_ONLY = {"hybrid_expectation"}


def assert_refused_before_anything(ts, road, gate, message, tmp_path, fake_tqdm):
    before = ts.items()
    old = tmp_path / "terms.bin"
    old.write_bytes(b"previous")
    with pytest.raises(ValueError) as info:
        ROADS[road](ts, gate, tmp_path)
    assert str(info.value) == message
    # Nothing written, nothing started, the sum as it was (bits beyond the register included).
    assert os.listdir(tmp_path) == ["terms.bin"] and old.read_bytes() == b"previous"
    assert fake_tqdm.instances == []
    assert ts.items() == before


@pytest.mark.parametrize("case, road", [(case, road) for case in SUMS for road in ROADS
                                        if road not in PAULI_ONLY or SUMS[case][0] is PauliTermSum])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_every_road_refuses_terms_outside_the_register(case, road, dtype, tmp_path, fake_tqdm):
    ts = make_sum(case, dtype)
    assert_refused_before_anything(ts, road, SUMS[case][2], SUMS[case][3], tmp_path, fake_tqdm)
    assert len(ts) == len(SUMS[case][1])


# (observable, gate generator with a set bit outside the observable's register, message)
GENERATORS = {
    # Z0·X3 on a register of 3 qubits: refused alike whether declared on 3 qubits or on 4.
    "pauli-own-count": (lambda: PauliTermSum({P(1, 1, 3): 1.0}), P(0b1000, 0b0001, 3),
                        "tarvex: gate 0 acts on qubit 3 outside the observable's 3 qubits"),
    "pauli-declared-wider": (lambda: PauliTermSum({P(1, 1, 3): 1.0}), P(0b1000, 0b0001, 4),
                             "tarvex: gate 0 acts on qubit 3 outside the observable's 3 qubits"),
    # The lowest outside qubit, whichever plane holds it, far past the generator's own count.
    "pauli-planes": (lambda: PauliTermSum({P(1, 1, 3): 1.0}), P(1 | 1 << 90, 1 << 70, 1),
                     "tarvex: gate 0 acts on qubit 70 outside the observable's 3 qubits"),
    "majorana-own-count": (lambda: MajoranaTermSum({M(0b11, 4): 1.0}), M(0b1 | 1 << 4, 2),
                           "tarvex: gate 0 acts on mode 4 outside the observable's 4 modes"),
}


@pytest.mark.parametrize("case", GENERATORS)
@pytest.mark.parametrize("road", ["propagate", "expectation_value", "build"])
def test_every_road_refuses_generators_outside_the_register(case, road, tmp_path, fake_tqdm):
    make, generator, message = GENERATORS[case]
    assert_refused_before_anything(make(), road, generator, message, tmp_path, fake_tqdm)


def test_sums_inside_their_register_still_take_every_road(tmp_path):
    # A string with a bit beyond its own qubit count fits a wider sum, and runs there as given.
    ts = PauliTermSum({P(1, 0, 80): 1.0})
    ts.add(P(1 | 1 << 40, 0, 4), 2.0)
    ts.save(str(tmp_path / "a.bin"))
    assert sorted((s.x, c) for s, c in PauliTermSum.from_file(str(tmp_path / "a.bin")).items()) == [
        (1, 1.0), (1 | 1 << 40, 2.0)]
    out = PauliPropagator().propagate(ts, Circuit([]))
    assert sorted((s.x, c) for s, c in out.items()) == [(1, 1.0), (1 | 1 << 40, 2.0)]
    # Units just below the register's end are inside it.
    obs = PauliTermSum({P(0, 1 << 3, 4): 1.0})
    circuit = Circuit([[Gate(P(1 << 3, 0, 4), param_index=0)]], 1)
    assert PauliSurrogatePropagator().build(obs, circuit).evaluate([0.4]) == pytest.approx(math.cos(0.4))
    assert hybrid_expectation(obs, product_state(0b1000, 4)) == -1.0
    m = MajoranaTermSum({M(0b11 << 4, 6): 1.0})
    assert MajoranaPropagator().expectation_value(m, Circuit([])).expectation_value == -1.0
    assert MajoranaSurrogatePropagator().build(m, Circuit([])).evaluate([]) == -1.0


# (sum class, observable terms on the dense register, its units, initial state, generators with
# bits past their own unit count but inside the register, with their angles)
NARROW_GENERATORS = {
    # Y0 + X3/2 on 4 qubits; Z0·X3 and Z3 declared on fewer qubits, the bits past them in each plane.
    "pauli": (PauliTermSum, {P(1, 1, 4): 1.0, P(8, 0, 4): 0.5}, 4, 0b0101,
              [(P(1, 1, 3), math.pi / 2), (P(0b1000, 0b0001, 3), 0.7), (P(0, 0b1000, 1), 0.4)]),
    # Modes 0 1 and 0 2 on 4 modes (two sites); generators on modes 1 2 and 2 3 declared on 2 modes.
    "majorana": (MajoranaTermSum, {M(0b0011, 4): 1.0, M(0b0101, 4): 0.5}, 2, 0b01,
                 [(M(0b0110, 2), 0.7), (M(0b1100, 2), 0.4), (M(0b0101, 4), 1.1)]),
}


def within_own_count(g):
    """The generator with its bits past its own unit count cleared."""
    if isinstance(g, P):
        return P(g.x & ((1 << g.n_qubits) - 1), g.z & ((1 << g.n_qubits) - 1), g.n_qubits)
    return M(g.modes & ((1 << g.n_modes) - 1), g.n_modes)


@pytest.mark.parametrize("case", NARROW_GENERATORS)
def test_generator_bits_past_their_own_count_act_inside_the_register(case):
    cls, terms, n, state, gates = NARROW_GENERATORS[case]
    ts = cls(terms)
    keyed = as_dict(ts) if cls is PauliTermSum else majorana_dict(ts)
    circuit = Circuit([[Gate(g, angle, param_index=i)] for i, (g, angle) in enumerate(gates)], len(gates))
    angles = [angle for _, angle in gates]
    want = statevector_expectation(keyed, circuit, n, state)
    cut = Circuit([[Gate(within_own_count(g), angle)] for g, angle in gates])
    assert statevector_expectation(keyed, cut, n, state) != pytest.approx(want)  # the circuit tells them apart

    numerical = PauliPropagator() if cls is PauliTermSum else MajoranaPropagator()
    assert numerical.expectation_value(ts, circuit, initial_state=state).expectation_value == pytest.approx(want)
    out = numerical.propagate(ts, circuit)
    got = as_dict(out) if cls is PauliTermSum else majorana_dict(out)
    assert np.allclose(observable_matrix(got, n), heisenberg_matrix(keyed, circuit, n))
    surrogate = PauliSurrogatePropagator() if cls is PauliTermSum else MajoranaSurrogatePropagator()
    assert surrogate.build(ts, circuit, initial_state=state).evaluate(angles) == pytest.approx(want)
