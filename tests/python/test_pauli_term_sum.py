import inspect

import pytest

from tarvex._native_core import PauliString, PauliTermSum


def P(x, z=0, n=3):
    return PauliString(x, z, n)


def test_empty_sum():
    ts = PauliTermSum()
    assert len(ts) == 0 and ts.dtype == "float64" and ts.items() == [] and ts.sparse_key_bytes == 8
    assert ts[P(1)] == 0.0 and len(ts) == 0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"dtype": "float16"}, ValueError, "unknown dtype: float16"),
        ({"dtype": "FLOAT64"}, ValueError, "unknown dtype: FLOAT64"),
        ({"dtype": "float64 "}, ValueError, "unknown dtype: float64 "),
        ({"dtype": 64}, TypeError, "argument 'dtype': "),
        ({"terms": [(P(1), 1.0)]}, TypeError, "argument 'terms': 'list' object cannot be cast as 'dict'"),
        # The terms check comes before the dtype check, and the dtype before any entry.
        ({"terms": [], "dtype": "bad"}, TypeError, "argument 'terms': "),
        ({"terms": {1: 1.0}, "dtype": "bad"}, ValueError, "unknown dtype: bad"),
        ({"terms": {1: 1.0}}, TypeError, "'int' object cannot be cast as 'PauliString'"),
        ({"terms": {P(1): "1.0"}}, TypeError, "must be real number, not str"),
    ],
)
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error) as e:
        PauliTermSum(**kwargs)
    assert str(e.value).startswith(message)


def test_construction_keeps_dict_order_and_precision():
    d = {P(4): 1, P(1): 0.5, P(2, 1): -2.0}
    ts = PauliTermSum(d)
    assert ts.items() == [(P(4), 1.0), (P(1), 0.5), (P(2, 1), -2.0)]
    assert all(type(c) is float for _, c in ts.items())
    f32 = PauliTermSum({P(1): 0.1}, "float32")
    assert f32.dtype == "float32" and f32[P(1)] == 0.10000000149011612
    assert PauliTermSum(None, None).dtype == "float64"
    assert PauliTermSum(terms=d, dtype="float64")[P(1)] == 0.5

    class D(dict):
        def items(self):
            raise AssertionError("the dict's own entries are read")

    assert len(PauliTermSum(D(d))) == 3


def test_dict_changed_during_construction():
    d = {}

    class Grow:
        def __float__(self):
            d[P(7)] = 1.0
            return 1.0

    d[P(1)] = Grow()
    d[P(2)] = 1.0
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        PauliTermSum(d)


def test_add_set_and_lookup():
    ts = PauliTermSum()
    ts.add(P(1), 1.0)
    ts.add(term=P(1, 0, 9), coeff=2)  # same masks, other n_qubits: one row
    assert len(ts) == 1 and ts[P(1, 0, 1)] == 3.0
    ts[P(1)] = 0.0
    assert len(ts) == 1 and ts.items() == [(P(1), 0.0)]
    ts[P(2)] = 5.0
    assert ts.items()[1] == (P(2), 5.0)
    for bad, name in [(lambda: ts.add(1, 1.0), "term"), (lambda: ts.add(P(1), "x"), "coeff")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            bad()
    with pytest.raises(TypeError, match="^argument 'term': 'str' object cannot be cast as 'PauliString'$"):
        ts["x"]
    with pytest.raises(TypeError, match="^argument 'coeff': "):
        ts[P(1)] = None
    with pytest.raises(TypeError):
        ts.add(P(1))
    # Iteration and `in` reach the item slot with integer indexes, which are not strings.
    with pytest.raises(TypeError, match="cannot be cast as 'PauliString'"):
        list(ts)
    with pytest.raises(TypeError):
        P(1) in ts  # noqa: B015


def test_float32_arithmetic():
    ts = PauliTermSum(dtype="float32")
    ts.add(P(1), 0.1)
    assert ts[P(1)] == 0.10000000149011612
    ts.add(P(1), 0.2)
    import numpy as np

    assert ts[P(1)] == float(np.float32(0.1) + np.float32(0.2))
    ts[P(1)] = 1e300
    assert ts[P(1)] == float("inf")


def test_first_string_fixes_qubit_count_and_width():
    ts = PauliTermSum()
    ts.add(PauliString(1, 0, 100), 1.0)
    assert ts.items()[0][0].n_qubits == 100
    ts.add(PauliString(2, 0, 5), 1.0)
    assert [s.n_qubits for s, _ in ts.items()] == [100, 100]
    before = (ts.items(), ts.sparse_key_bytes)
    # x bit 128 needs a third word: the store holds two (100 qubits -> 2 words per plane).
    with pytest.raises(ValueError, match="^tarvex: the string sets qubit 128, beyond the 128 qubits"):
        ts.add(PauliString(1 << 128, 0, 200), 1.0)
    with pytest.raises(ValueError):
        ts[PauliString(0, 1 << 130, 3)] = 1.0
    assert (ts.items(), ts.sparse_key_bytes) == before
    # Bits beyond n_units stay stored while they fit the words.
    ts.add(PauliString(1 << 127, 0, 3), 1.0)
    assert ts.items()[2][0].x == 1 << 127
    # Lookups of strings that could never be stored are just absent.
    assert ts[PauliString(1 << 500, 0, 3)] == 0.0


def test_sparse_key_bytes_reference_values():
    ts = PauliTermSum()
    ts.add(P(1), 1.0)
    assert ts.sparse_key_bytes == 8 * 4 + 4 * 4
    strings = [PauliString(x, z, 40) for x, z in [(0b1011, 0), (0, 1 << 39), (1 << 20, 1 << 20), (0, 0), (7, 7)]]
    ts = PauliTermSum()
    for s in strings:
        ts.add(s, 1.0)
    bits = sum(bin(s.x).count("1") + bin(s.z).count("1") for s in strings)
    assert bits == 12
    # Offsets: 6 entries grown 1 -> 4 -> 8; positions grown one at a time 0 -> 4 -> 8 -> 16.
    assert ts.sparse_key_bytes == 8 * 8 + 4 * 16
    c = ts.copy()
    assert c.sparse_key_bytes == 8 * (len(strings) + 1) + 4 * bits
    c.add(P(1), 1.0)
    c[strings[0]] = 9.0
    assert len(ts) == 5 and ts[strings[0]] == 1.0
    assert c.dtype == "float64" and type(c) is PauliTermSum
    assert PauliTermSum(dtype="float32").copy().dtype == "float32"


def test_delete_is_refused():
    ts = PauliTermSum({P(1): 1.0})
    for key in (P(1), P(2), "anything"):
        with pytest.raises(NotImplementedError, match="^can't delete item$"):
            del ts[key]
    assert len(ts) == 1


def test_borrow_conflicts():
    ts = PauliTermSum({P(1): 1.0})

    class Reader:
        def __float__(self):
            return float(len(ts))

    for call in (lambda: ts.add(P(1), Reader()), lambda: ts.__setitem__(P(2), Reader())):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            call()
    assert ts.items() == [(P(1), 1.0)]


def test_subclasses_and_type_surface():
    class Mine(PauliTermSum):
        def __init__(self, terms=None, dtype=None):
            self.label = "obs"

    m = Mine({P(1): 2.0}, dtype="float32")
    assert m.label == "obs" and m.dtype == "float32" and m[P(1)] == 2.0
    assert type(m.copy()) is PauliTermSum

    class Bare(PauliTermSum):
        pass

    assert len(Bare({P(1): 1.0})) == 1
    assert str(inspect.signature(PauliTermSum)) == "(terms=None, dtype=None)"
    assert PauliTermSum.__doc__.startswith("A mutable, weighted sum of Pauli strings with real coefficients.")
    assert PauliTermSum.add.__doc__ == "Add *coeff* x *term* to the sum, accumulating if the monomial is already present."
    assert PauliTermSum.items.__doc__ == "Return all (monomial, coefficient) pairs."
    assert PauliTermSum.copy.__doc__ == "Return a shallow copy of this term sum."
    assert PauliTermSum.sparse_key_bytes.__doc__.splitlines()[0] == "Bytes of resident sparse key storage held by this term sum."
    assert str(inspect.signature(PauliTermSum.add)) == "(self, /, term, coeff)"
    a, b = PauliTermSum({P(1): 1.0}), PauliTermSum({P(1): 1.0})
    assert a != b and a == a
    assert repr(a).startswith("<tarvex._native_core.PauliTermSum object at")
