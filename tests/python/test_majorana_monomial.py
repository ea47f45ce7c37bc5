import inspect
import itertools
from functools import reduce

import numpy as np
import pytest

from tarvex._native_core import MajoranaMonomial

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1.0])


def gamma(j, n):
    """Jordan-Wigner Majorana operator j on n sites; site k is bit k of the basis index and
    |1> (Z = -1) is an occupied site."""
    k = j // 2
    factors = [Z] * k + [X if j % 2 == 0 else Y] + [I2] * (n - k - 1)
    return reduce(lambda acc, f: np.kron(f, acc), factors, np.eye(1, dtype=complex))


def dense(mask, n):
    modes = [j for j in range(2 * n) if mask >> j & 1]
    m = reduce(np.matmul, (gamma(j, n) for j in modes), np.eye(1 << n, dtype=complex))
    return (1j if (len(modes) // 2) % 2 else 1) * m


PAULIS = [I2, X, Y, Z]


def pauli_weight(m, n):
    """Non-identity factors of the one Pauli string proportional to m."""
    for labels in itertools.product(range(4), repeat=n):
        p = reduce(lambda acc, f: np.kron(PAULIS[f], acc), labels, np.eye(1, dtype=complex))
        if abs(np.trace(p.conj().T @ m)) > 1e-9:
            return sum(1 for f in labels if f)
    raise AssertionError("not a Pauli string")


@pytest.mark.parametrize("n", [1, 2, 3])
def test_algebra_against_jordan_wigner_matrices(n):
    masks = range(1 << (2 * n))
    mats = {s: dense(s, n) for s in masks}
    weights = {s: pauli_weight(mats[s], n) for s in masks}
    for s in masks:
        a = MajoranaMonomial(s, 2 * n)
        np.testing.assert_allclose(mats[s], mats[s].conj().T)
        np.testing.assert_allclose(mats[s] @ mats[s], np.eye(1 << n), atol=1e-12)
        assert a.weight == weights[s] and a.length == bin(s).count("1")
        for state in range(1 << n):
            assert a.trace_with_diag_state(state) == mats[s][state, state].real
        for t in masks:
            b = MajoranaMonomial(t, 2 * n)
            phase, p = a @ b
            assert type(phase) is complex and phase in (1, 1j, -1, -1j)
            assert p.modes == s ^ t and p.n_modes == 2 * n and p.weight == weights[s ^ t]
            np.testing.assert_allclose(mats[s] @ mats[t], phase * mats[s ^ t], atol=1e-12)
            assert a.resulting_weight(b) == weights[s ^ t]
            assert a.commutes_with(b) is np.allclose(mats[s] @ mats[t], mats[t] @ mats[s])
            assert a.overlap(b) == bin(s & t).count("1")
            paired = all((p.modes >> (2 * k) & 1) == (p.modes >> (2 * k + 1) & 1) for k in range(n))
            assert p.is_number_preserving is paired


def test_construction_and_attributes():
    m = MajoranaMonomial(modes=0b1011, n_modes=6)
    assert (m.modes, m.n_modes, m.is_number_preserving, m.length, m.weight) == (0b1011, 6, True, 3, 1)
    # The flag is the caller's; a product computes its own.
    assert MajoranaMonomial(0b01, 2).is_number_preserving is True
    assert (MajoranaMonomial(0, 2) @ MajoranaMonomial(0b01, 2))[1].is_number_preserving is False
    assert MajoranaMonomial(0b11, 2, False).is_number_preserving is False
    assert MajoranaMonomial(3, 2, is_number_preserving=np.bool_(False)).is_number_preserving is False
    # An odd register is one site plus a mode of no site; masks past the register are kept.
    odd = MajoranaMonomial(0b100, 3)
    assert (odd.weight, odd.n_modes, odd.modes) == (0, 3, 4)
    wide = MajoranaMonomial((1 << 300) | 1, 4)
    assert wide.modes == (1 << 300) | 1 and wide.length == 2 and wide.weight == 1
    assert MajoranaMonomial(True, 2).modes == 1
    assert MajoranaMonomial(1 << 70, 200).weight == 36  # the mode's string covers 35 sites


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1, "4"), {}, TypeError, "argument 'n_modes': "),
        ((1, 4.0), {}, TypeError, "argument 'n_modes': "),
        ((1, -1), {}, OverflowError, ""),
        ((1, 1 << 64), {}, OverflowError, ""),
        ((1, 4, 1), {}, TypeError, "argument 'is_number_preserving': "),
        ((1, 4, None), {}, TypeError, "argument 'is_number_preserving': "),
        ((-1, 4), {}, OverflowError, ""),
        ((1.0, 4), {}, AttributeError, ""),
        ((1,), {}, TypeError, ""),
        ((1, 4), {"x": 1}, TypeError, ""),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        MajoranaMonomial(*args, **kwargs)
    assert str(e.value).startswith(message)


def test_n_modes_is_converted_before_the_mask():
    with pytest.raises(TypeError, match="^argument 'n_modes': "):
        MajoranaMonomial(-1, "x")


def reference_hash(mask):
    """The key hash of the mask's words, written out independently."""
    m64 = (1 << 64) - 1
    words = []
    while mask:
        words.append(mask & m64)
        mask >>= 64

    def mix(a, b):
        p = a * b
        return (p & m64) ^ (p >> 64)

    n = len(words)
    s0, s1 = 0x243F6A8885A308D3, 0x13198A2E03707344
    if n in (1, 2):
        s0 ^= words[0]
        s1 ^= words[-1]
    elif n >= 3:
        j = 0
        while 2 * j < n - 2:
            s0, s1 = s1, mix(s0 ^ words[2 * j], 0xA4093822299F31D0 ^ words[2 * j + 1])
            j += 1
        s0 ^= words[n - 2]
        s1 ^= words[n - 1]
    b = mix(s0, s1) ^ (8 * n)
    k = 0xF1357AEA2E62A9C5
    h = (((n * k) & m64) + b) * k & m64
    h = ((h << 26) | (h >> 38)) & m64
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def test_equality_hash_and_ordering():
    a, b = MajoranaMonomial(5, 4), MajoranaMonomial(5, 8)
    assert a == b and hash(a) == hash(b) and not (a != b) and len({a, b}) == 1
    assert a != MajoranaMonomial(4, 4)
    assert (a == 5) is False and (a != 5) is True
    for mask in (0, 1, 5, (1 << 64) - 1, 1 << 64, 1 << 130, (1 << 190) | 7, (1 << 300) | (1 << 200) | 3):
        assert hash(MajoranaMonomial(mask, 2)) == reference_hash(mask)
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b")


def test_products_and_operands():
    g0, g1 = MajoranaMonomial(0b1, 2), MajoranaMonomial(0b10, 2)
    assert g0 @ g1 == (-1j, MajoranaMonomial(0b11, 2))
    assert g1 @ g0 == (1j, MajoranaMonomial(0b11, 2))
    for mask in (0, 1, 3, 0b1011, 1 << 100):
        phase, p = MajoranaMonomial(mask, 8) @ MajoranaMonomial(mask, 8)
        assert phase == 1 and p.modes == 0 and p.weight == 0
    for bad in (lambda: g0 @ 5, lambda: 5 @ g0, lambda: g0 * g1):
        with pytest.raises(TypeError):
            bad()
    assert g0.commutes_with(g1) is False
    assert MajoranaMonomial(3, 4).commutes_with(MajoranaMonomial(1, 4)) is False
    assert MajoranaMonomial(3, 4).commutes_with(other=MajoranaMonomial(12, 4)) is True
    for method in ("overlap", "commutes_with", "resulting_weight"):
        with pytest.raises(TypeError, match="^argument 'other': 'int' object cannot be cast as 'MajoranaMonomial'$"):
            getattr(g0, method)(1)
    assert MajoranaMonomial(1, 1).resulting_weight(MajoranaMonomial(2, 1)) == 0


def test_operands_of_another_register_take_the_left_register():
    # The right operand's cached parity belongs to 4 modes; the product is weighed on 12.
    left, right = MajoranaMonomial(0b1, 12), MajoranaMonomial(0b100, 4)
    phase, p = left @ right
    assert p.n_modes == 12 and p.weight == MajoranaMonomial(0b101, 12).weight == left.resulting_weight(right)
    phase, p = right @ left
    assert p.n_modes == 4 and p.weight == MajoranaMonomial(0b101, 4).weight


def test_trace_and_bytes():
    assert MajoranaMonomial(0b1, 0).trace_with_diag_state(0) == 1.0
    assert MajoranaMonomial(0b11, 2).trace_with_diag_state(1) == 1.0
    assert MajoranaMonomial(0b11, 2).trace_with_diag_state(0) == -1.0
    assert MajoranaMonomial(0b1111, 4).trace_with_diag_state(0b11) == -1.0
    assert all(MajoranaMonomial(0b0111, 4).trace_with_diag_state(s) == 0.0 for s in range(4))
    assert MajoranaMonomial(0b11 << 200, 202).trace_with_diag_state(1 << 100) == 1.0
    assert MajoranaMonomial(0b11 << 200, 202).trace_with_diag_state(1 << 99) == -1.0
    with pytest.raises(OverflowError):
        MajoranaMonomial(1, 2).trace_with_diag_state(-1)
    assert MajoranaMonomial(0b1111, 4).to_bytes() == b"\x0f"
    assert MajoranaMonomial(0b1111, 16).to_bytes() == b"\x0f\x00"
    assert MajoranaMonomial(0b1111, 0).to_bytes() == b""
    assert MajoranaMonomial(1 << 20, 16).to_bytes() == b"\x00\x00"


def test_type_surface():
    assert str(inspect.signature(MajoranaMonomial)) == "(modes, n_modes, is_number_preserving=True)"
    assert MajoranaMonomial.__doc__.startswith(
        "A Majorana monomial, a product of Majorana operators encoded as a mode bitmask."
    )
    for name, sig in [
        ("overlap", "(self, /, other)"),
        ("commutes_with", "(self, /, other)"),
        ("resulting_weight", "(self, /, other)"),
        ("trace_with_diag_state", "(self, /, diag_state)"),
        ("to_bytes", "(self, /)"),
    ]:
        assert str(inspect.signature(getattr(MajoranaMonomial, name))) == sig
    assert MajoranaMonomial.to_bytes.__doc__.startswith("Serialize the mode bitmask as a little-endian byte string.")
    assert MajoranaMonomial.weight.__doc__ == "Pauli weight of this monomial under the Jordan-Wigner mapping."
    m = MajoranaMonomial(1, 2)
    assert repr(m).startswith("<tarvex._native_core.MajoranaMonomial object at ")
    with pytest.raises(AttributeError):
        m.modes = 3
