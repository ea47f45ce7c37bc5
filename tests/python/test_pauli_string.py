import inspect
import itertools

import numpy as np
import pytest

from tarvex._native_core import PauliString

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)
Y = 1j * X @ Z


def dense(s):
    """Matrix of a string; qubit 0 is the least significant bit of the basis index."""
    m = np.eye(1, dtype=complex)
    for q in range(s.n_qubits):
        f = {(0, 0): I2, (1, 0): X, (0, 1): Z, (1, 1): Y}[((s.x >> q) & 1, (s.z >> q) & 1)]
        m = np.kron(f, m)
    return m


def all_strings(n):
    for x, z in itertools.product(range(1 << n), repeat=2):
        yield PauliString(x, z, n)


@pytest.mark.parametrize("n", [1, 2, 3])
def test_algebra_against_dense_matrices(n):
    for a in all_strings(n):
        ma = dense(a)
        assert a.weight == bin(a.x | a.z).count("1")
        for b in all_strings(n):
            phase, p = a @ b
            assert type(phase) is complex and phase in (1, 1j, -1, -1j)
            np.testing.assert_array_equal(ma @ dense(b), phase * dense(p))
            anti = np.array_equal(ma @ dense(b), -dense(b) @ ma)
            assert a.commutes_with(b) is (not anti)
        for state in range(1 << n):
            assert a.trace_with_diag_state(state) == ma[state, state].real


def test_construction_properties_and_conversions():
    s = PauliString(x=5, z=6, n_qubits=3)
    assert (s.x, s.z, s.n_qubits, s.weight) == (5, 6, 3, 3)
    # Masks are not tied to n_qubits.
    t = PauliString(8, 0, 2)
    assert t.to_bytes() == b"\x08\x00"
    assert PauliString(256, 0, 2).to_bytes() == b"\x00\x00"
    e = PauliString(0, 0, 0)
    assert e.weight == 0 and e.to_bytes() == b"" and repr(e) == "PauliString(x=0b0, z=0b0, n_qubits=0)"
    assert PauliString(True, 0, 1).x == 1
    big = PauliString(1 << 200, (1 << 130) | 1, 300)
    assert big.x == 1 << 200 and big.z == (1 << 130) | 1 and big.weight == 3
    assert PauliString(0x0102, 0, 16).to_bytes() == b"\x02\x01\x00\x00"


def test_construction_errors():
    # n_qubits is converted first, with its name in a TypeError.
    with pytest.raises(TypeError, match=r"^argument 'n_qubits': "):
        PauliString(-1, 0, "3")
    with pytest.raises(TypeError, match=r"^argument 'n_qubits': "):
        PauliString(1, 0, 3.0)
    for bad in (-1, 1 << 64):
        with pytest.raises(OverflowError):
            PauliString(0, 0, bad)
    with pytest.raises(OverflowError):
        PauliString(-1, 0, 3)
    with pytest.raises(AttributeError):
        PauliString(1.0, 0, 3)
    with pytest.raises(TypeError):
        PauliString(1, 0)
    with pytest.raises(TypeError):
        PauliString(1, 0, 3, 4)
    with pytest.raises(TypeError):
        PauliString(1, 0, n_qubits=3, w=1)


def test_equality_hash_and_ordering():
    a, b = PauliString(1, 0, 3), PauliString(1, 0, 5)
    assert a == b and hash(a) == hash(b) and not (a != b)
    assert len({a, b}) == 1
    assert (a == 1) is False
    assert (a != "x") is True
    assert a != PauliString(1, 1, 3)
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} PauliString(2, 0, 3)")
    refs = {
        (0, 0): 0x25785F09CA3E27A6,
        (1, 0): 0xA7C8983865DD753B,
        (0, 1): 0xAE0971C6C45CBF4A,
        (3, 5): 0x9EEA3719EA7717D3,
        (1 << 64, 0): 0x9A26854146EBE638,
        (1 << 200, 1 << 130): 0x22C0837322B27AE2,
    }
    for (x, z), h in refs.items():
        signed = h - (1 << 64) if h >= 1 << 63 else h
        assert hash(PauliString(x, z, 1)) == signed
    assert hash(PauliString(1, 0, 1)) == -6356663506038852293


def test_products_and_operands():
    x, z = PauliString(1, 0, 1), PauliString(0, 1, 1)
    assert x @ z == (-1j, PauliString(1, 1, 1))
    assert z @ x == (1j, PauliString(1, 1, 1))
    phase, p = PauliString(1, 1, 1) @ PauliString(1, 1, 1)
    assert phase == 1 and p.weight == 0 and (p.x, p.z) == (0, 0)
    phase, p = PauliString(1, 0, 3) @ PauliString(2, 0, 7)
    assert p.n_qubits == 3 and p.x == 3
    for bad in (lambda: x @ 5, lambda: 5 @ x, lambda: x * x, lambda: x + x):
        with pytest.raises(TypeError):
            bad()
    assert x.commutes_with(PauliString(0, 2, 2))
    assert PauliString(3, 0, 2).commutes_with(PauliString(0, 3, 2))
    with pytest.raises(TypeError, match=r"^argument 'other': 'int' object cannot be cast as 'PauliString'$"):
        x.commutes_with(1)
    assert x.commutes_with(other=z) is False


def test_trace_with_diag_state():
    z0 = PauliString(0, 1, 1)
    assert z0.trace_with_diag_state(1) == -1.0
    assert z0.trace_with_diag_state(2) == 1.0
    assert PauliString(1, 1, 1).trace_with_diag_state(0) == 0.0
    assert PauliString(0, 1 << 100, 101).trace_with_diag_state(1 << 100) == -1.0
    # The state is converted first, even when the answer would be 0.0.
    with pytest.raises(OverflowError):
        PauliString(1, 0, 1).trace_with_diag_state(-1)


def test_repr_of_any_size():
    assert repr(PauliString(5, 2, 3)) == "PauliString(x=0b101, z=0b10, n_qubits=3)"
    assert repr(PauliString((1 << 64) - 1, 0, 64)) == f"PauliString(x=0b{'1' * 64}, z=0b0, n_qubits=64)"
    big = PauliString(1 << 64, 3 << 130, 200)
    assert repr(big) == f"PauliString(x={bin(1 << 64)}, z={bin(3 << 130)}, n_qubits=200)"
    assert str(big) == repr(big)


def test_type_surface():
    assert str(inspect.signature(PauliString)) == "(x, z, n_qubits)"
    assert "00 -> I, 01 -> X, 10 -> Z, 11 -> Y" in PauliString.__doc__
    assert str(inspect.signature(PauliString.commutes_with)) == "(self, /, other)"
    assert str(inspect.signature(PauliString.trace_with_diag_state)) == "(self, /, diag_state)"
    assert str(inspect.signature(PauliString.to_bytes)) == "(self, /)"
    assert PauliString.commutes_with.__doc__.startswith("Return True if this Pauli string commutes with *other*.")
    assert "Returns 0.0 if P has any X or Y components (off-diagonal)." in PauliString.trace_with_diag_state.__doc__
    assert PauliString.to_bytes.__doc__ == "Serialize the monomial as little-endian X bytes concatenated with Z bytes."
    assert PauliString.x.__doc__ == "X-component bitmask as a Python int."
    assert PauliString.z.__doc__ == "Z-component bitmask as a Python int."
    assert PauliString.weight.__doc__ == "Number of non-identity single-qubit Pauli operators (popcount of x | z)."
    with pytest.raises(TypeError):
        type("Sub", (PauliString,), {})
    s = PauliString(1, 0, 1)
    with pytest.raises(AttributeError):
        s.x = 3
