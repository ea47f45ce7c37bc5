"""hybrid_expectation against a dense statevector built from the same site tensors with numpy."""

import inspect
import math

import numpy as np
import pytest

from tarvex import _native_core as nc

PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def random_mps(rng, n, max_bond, scale=1.0):
    bonds = [1] + [int(rng.integers(1, max_bond + 1)) for _ in range(n - 1)] + [1]
    return [
        scale * (rng.normal(size=(bonds[i], 2, bonds[i + 1])) + 1j * rng.normal(size=(bonds[i], 2, bonds[i + 1])))
        for i in range(n)
    ]


def dense_state(tensors):
    psi = np.ones((1, 1), dtype=complex)  # (prefix index, bond)
    for a in tensors:
        psi = np.einsum("pa,asb->psb", psi, a).reshape(-1, a.shape[2])
    return psi.reshape(-1)  # qubit 0 is the most significant index


def apply_pauli(psi, n, labels):
    """labels[q] in IXYZ; applies each single-qubit matrix on its own tensor axis."""
    t = psi.reshape((2,) * n)
    for q, p in enumerate(labels):
        if p != "I":
            t = np.moveaxis(np.tensordot(PAULI[p], t, axes=([1], [q])), 0, q)
    return t.reshape(-1)


def pauli_string(labels):
    x = sum(1 << q for q, p in enumerate(labels) if p in "XY")
    z = sum(1 << q for q, p in enumerate(labels) if p in "ZY")
    return nc.PauliString(x, z, len(labels))


def labels_of(ps, n):
    return "".join("IXZY"[((ps.x >> q) & 1) | (((ps.z >> q) & 1) << 1)] for q in range(n))


def dense_expectation(observable, tensors):
    n = len(tensors)
    psi = dense_state(tensors)
    total = sum(c * np.vdot(psi, apply_pauli(psi, n, labels_of(ps, n))) for ps, c in observable.items())
    return (total / np.vdot(psi, psi)).real


def random_observable(rng, n, n_terms, dtype="float64"):
    labels = set()
    while len(labels) < n_terms:
        labels.add("".join(rng.choice(list("IXYZ"), size=n)))
    ts = nc.PauliTermSum(dtype=dtype)
    for label in sorted(labels):
        ts.add(pauli_string(label), float(rng.normal()))
    return ts


@pytest.mark.parametrize(
    "n, max_bond, n_terms, scale, dtype",
    [
        (1, 1, 4, 1.0, "float64"),
        (2, 2, 10, 3.0, "float64"),
        (3, 8, 20, 0.2, "float64"),
        (5, 4, 40, 1.0, "float32"),
        (6, 8, 511, 1.0, "float64"),  # the last size summed on the calling thread
        (6, 8, 512, 1.0, "float64"),  # the first size summed on the pool
        (8, 6, 2000, 0.5, "float64"),
        (10, 8, 60, 1.7, "float32"),
    ],
)
def test_matches_dense_statevector(n, max_bond, n_terms, scale, dtype):
    rng = np.random.default_rng(1000 * n + n_terms)
    tensors = random_mps(rng, n, max_bond, scale)
    observable = random_observable(rng, n, n_terms, dtype)
    got = nc.hybrid_expectation(observable, tensors)
    assert isinstance(got, float)
    # items() widens float32 coefficients exactly, so the oracle sees the stored values.
    assert got == pytest.approx(dense_expectation(observable, tensors), rel=1e-10, abs=1e-10 * n_terms)


@pytest.mark.parametrize(
    "amplitudes, label, expected",
    [
        ((1, 0), "Z", 1.0),
        ((1, 0), "X", 0.0),
        ((1, 0), "Y", 0.0),
        ((0, 1), "Z", -1.0),
        ((1, 1), "X", 1.0),
        ((1, 1j), "Y", 1.0),
        ((1, -1j), "Y", -1.0),
        ((3, 4j), "I", 1.0),
    ],
)
def test_single_qubit_closed_forms(amplitudes, label, expected):
    a = np.array(amplitudes, dtype=complex).reshape(1, 2, 1)  # unnormalised on purpose
    ts = nc.PauliTermSum({pauli_string(label): 1.0})
    assert nc.hybrid_expectation(ts, [a]) == pytest.approx(expected, abs=1e-15)


def test_identity_term_and_scaling_invariance():
    rng = np.random.default_rng(5)
    tensors = random_mps(rng, 4, 3)
    ts = random_observable(rng, 4, 12)
    ts.add(pauli_string("IIII"), 2.5)
    ref = nc.hybrid_expectation(ts, tensors)
    assert nc.hybrid_expectation(nc.PauliTermSum({pauli_string("IIII"): -1.25}), tensors) == pytest.approx(-1.25)
    # Every element times the same factor, including factors whose norm squared leaves the
    # double range (|amplitude|^2 ~ 1e±170 per state here).
    for factor in (1e-3, 7j, 0.5 - 2j, 1e21, 1e-21):
        scaled = [a * factor for a in tensors]
        assert nc.hybrid_expectation(ts, scaled) == pytest.approx(ref, rel=1e-12)


def test_zero_norm_gives_nan():
    tensors = [np.zeros((1, 2, 1), dtype=complex)] * 2
    assert math.isnan(nc.hybrid_expectation(nc.PauliTermSum({pauli_string("ZX"): 1.0}), tensors))
    # An inner bond of dimension 0 is a valid state of zero norm.
    empty_bond = [np.zeros((1, 2, 0), dtype=complex), np.zeros((0, 2, 1), dtype=complex)]
    assert math.isnan(nc.hybrid_expectation(nc.PauliTermSum({pauli_string("II"): 1.0}), empty_bond))


def test_memory_layouts_and_containers():
    rng = np.random.default_rng(9)
    tensors = random_mps(rng, 4, 3)
    ts = random_observable(rng, 4, 15)
    ref = nc.hybrid_expectation(ts, tensors)
    before = [a.copy() for a in tensors]

    fortran = [np.asfortranarray(a) for a in tensors]
    transposed = [np.ascontiguousarray(a.transpose(2, 1, 0)).transpose(2, 1, 0) for a in tensors]
    reversed_ = [np.ascontiguousarray(a[::-1, ::-1, ::-1])[::-1, ::-1, ::-1] for a in tensors]
    readonly = [a.copy() for a in tensors]
    for a in readonly:
        a.flags.writeable = False
    # A field of a structured array: strides of 24 bytes, no element aligned to 16.
    fields = []
    for a in tensors:
        rec = np.zeros(a.shape, dtype=[("v", "<c16"), ("pad", "<f8")])
        rec["v"] = a
        fields.append(rec["v"])
    for variant in (fortran, transposed, reversed_, readonly, fields, tuple(tensors)):
        assert nc.hybrid_expectation(ts, variant) == ref

    class Sub(np.ndarray):
        pass

    assert nc.hybrid_expectation(ts, [a.view(Sub) for a in tensors]) == ref

    # A four-dimensional array is a sequence of three-dimensional sites.
    stacked = np.stack([np.array([1, 1j], dtype=complex).reshape(1, 2, 1)] * 3)
    assert nc.hybrid_expectation(nc.PauliTermSum({pauli_string("YIY"): 1.0}), stacked) == pytest.approx(1.0)

    for a, b in zip(tensors, before):
        np.testing.assert_array_equal(a, b)


def c(*shape):
    return np.ones(shape, dtype=complex)


@pytest.mark.parametrize(
    "arrays, n_qubits, message",
    [
        ([], 1, "Mps must have at least one site"),
        ([c(2, 3, 1), c(1, 2, 1)], 2, "left boundary bond must be 1, got 2"),
        ([c(1, 3, 1), c(1, 2, 2)], 2, "right boundary bond must be 1, got 2"),
        ([c(1, 3, 1)], 1, "site 0 has physical dimension 3, expected 2"),
        ([c(1, 2, 3), c(2, 2, 1)], 2, r"bond mismatch between site 0 \(chi_r=3\) and site 1 \(chi_l=2\)"),
        ([c(1, 2, 2), c(2, 2, 2), c(2, 4, 1)], 3, "site 2 has physical dimension 4, expected 2"),
        ([c(1, 2, 2), c(2, 2, 2), c(2, 2, 1)], 4, "mps_arrays has 3 sites but observable is defined on 4 qubits"),
        ([c(1, 2, 1)] * 4, 5, "mps_arrays has 4 sites but observable is defined on 5 qubits"),
    ],
)
def test_structural_errors(arrays, n_qubits, message):
    ts = nc.PauliTermSum({pauli_string("Z" * n_qubits): 1.0})
    with pytest.raises(ValueError, match=f"^{message}$"):
        nc.hybrid_expectation(ts, arrays)


class FailingIteration:
    def __len__(self):
        raise RuntimeError("no length")  # only a hint: ignored

    def __getitem__(self, i):
        if i == 0:
            return c(1, 2, 1)
        raise KeyError("boom")


@pytest.mark.parametrize(
    "observable, arrays, exc, message",
    [
        ({}, [c(1, 2, 1)], TypeError, r"^argument 'observable': 'dict' object cannot be cast as 'PauliTermSum'$"),
        ("Z", [c(1, 2, 1)], TypeError, r"^argument 'observable': 'str'"),
        (None, "ab", TypeError, r"^argument 'mps_arrays': 'str' object"),
        (None, 3, TypeError, r"^argument 'mps_arrays': 'int' object cannot be cast as 'Sequence'$"),
        (None, {0: c(1, 2, 1)}, TypeError, r"^argument 'mps_arrays': 'dict' object"),
        (None, [np.ones((1, 2, 1))], TypeError, r"^argument 'mps_arrays': item 0 \('ndarray' object\).*'ndarray'$"),
        (None, [c(1, 2, 1), c(2, 1)], TypeError, r"^argument 'mps_arrays': item 1 \('ndarray' object\).*'ndarray'$"),
        (None, [[[[1j]]]], TypeError, r"^argument 'mps_arrays': item 0 \('list' object\).*'ndarray'$"),
        (None, [c(1, 2, 1).astype(">c16")], TypeError, r"^argument 'mps_arrays': item 0 \('ndarray'"),
        (None, [c(1, 2, 1).astype(np.complex64)], TypeError, r"^argument 'mps_arrays': item 0 \('ndarray'"),
        # Every item is checked before any structure: the bad boundary of item 0 is not reported.
        (None, [c(2, 2, 1), "x"], TypeError, r"^argument 'mps_arrays': item 1 \('str' object\)"),
        # An error of the iteration itself passes unchanged.
        (None, FailingIteration(), KeyError, "boom"),
    ],
)
def test_argument_errors(observable, arrays, exc, message):
    if observable is None:
        observable = nc.PauliTermSum({pauli_string("Z"): 1.0})
    with pytest.raises(exc, match=message):
        nc.hybrid_expectation(observable, arrays)


def test_signature_keywords_and_subclass():
    assert str(inspect.signature(nc.hybrid_expectation)) == "(observable, mps_arrays)"
    assert nc.__all__[-1] == "hybrid_expectation"

    class Observable(nc.PauliTermSum):
        pass

    ts = Observable({pauli_string("X"): 2.0})
    a = np.array([1, 1], dtype=complex).reshape(1, 2, 1)
    assert nc.hybrid_expectation(mps_arrays=[a], observable=ts) == pytest.approx(2.0)
    with pytest.raises(TypeError):
        nc.hybrid_expectation(ts)
    with pytest.raises(TypeError):
        nc.hybrid_expectation(ts, [a], [a])
    with pytest.raises(TypeError):
        nc.hybrid_expectation(ts, [a], extra=1)
