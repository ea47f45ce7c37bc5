"""scale, merge, norm_squared, truncate and apply_damping of PauliTermSum, against a plain
Python reference (numpy float32 for float32 sums)."""

import inspect
import math
import random

import numpy as np
import pytest

from tarvex._native_core import GateNoiseModel, PauliString, PauliTermSum, TruncationPolicy, UniformNoiseModel

NAN = float("nan")
DTYPES = ["float64", "float32"]


def P(x, z=0, n=5):
    return PauliString(x, z, n)


def mul(dtype, c, f):
    """c·f in the sum's precision (the factor rounded to 32 bits first in a float32 sum)."""
    if dtype == "float32":
        return float(np.float32(c) * np.float32(f))
    return c * f


def same(a, b):
    return a == b or (a != a and b != b)


def assert_items(ts, expected):
    got = ts.items()
    assert [s for s, _ in got] == [s for s, _ in expected]
    for (_, a), (_, b) in zip(got, expected):
        assert same(a, b) and math.copysign(1, a) == math.copysign(1, b)


def random_sum(rng, dtype, n_terms=12, n=5):
    ts = PauliTermSum(dtype=dtype)
    for _ in range(n_terms):
        ts.add(P(rng.randrange(1 << n), rng.randrange(1 << n), n), rng.uniform(-2, 2))
    return ts


def key_bytes_after_rebuild(row_sizes):
    """Key bytes of a store filled row by row with the position-run rule."""
    off_cap, off_len, pos_cap, pos_len = 1, 1, 0, 0
    for k in row_sizes:
        if off_len == off_cap:
            off_cap = max(2 * off_cap, 4)
        needed = pos_len + k
        if needed > pos_cap:
            pos_cap = max(needed, 2 * pos_cap, 4)
        pos_len, off_len = needed, off_len + 1
    return 8 * off_cap + 4 * pos_cap


def test_signatures_and_texts():
    cases = {
        "scale": ("(self, /, factor)", "Multiply every coefficient by *factor* in-place."),
        "merge": ("(self, /, other)", "Add all terms from *other* into this sum. Both sums must share the same dtype."),
        "norm_squared": ("(self, /)", "Return the sum of |coefficient|^2 over all terms."),
        "apply_damping": ("(self, /, noise, active_modes)", "Apply noise damping to every coefficient."),
        "truncate": ("(self, /, policy)", None),
    }
    for name, (sig, doc) in cases.items():
        method = getattr(PauliTermSum, name)
        assert str(inspect.signature(method)) == sig
        assert method.__doc__ == doc or (doc is None and not method.__doc__)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("factor", [1 / 3, -2.5, 0.0, 3, float("inf"), NAN, True])
def test_scale(dtype, factor):
    ts = random_sum(random.Random(1), dtype)
    expected = [(s, mul(dtype, c, factor)) for s, c in ts.items()]
    assert ts.scale(factor) is None
    assert len(ts) == len(expected)  # scaling by 0 keeps every row
    assert_items(ts, expected)


def test_scale_float32_uses_the_32_bit_factor():
    ts = PauliTermSum({P(1): 1.0}, dtype="float32")
    ts.scale(1 / 3)
    assert ts.items()[0][1] == float(np.float32(1 / 3))
    with pytest.raises(TypeError, match="^argument 'factor': must be real number, not str$"):
        ts.scale("2")


@pytest.mark.parametrize("dtype", DTYPES)
def test_norm_squared(dtype):
    ts = random_sum(random.Random(2), dtype)
    total = -0.0
    for _, c in ts.items():
        total += c * c
    assert ts.norm_squared() == total
    empty = PauliTermSum(dtype=dtype)
    assert repr(empty.norm_squared()) == "-0.0"
    assert repr(PauliTermSum({P(1): 0.0}, dtype=dtype).norm_squared()) == "0.0"
    assert PauliTermSum({P(1): 3, P(2): -4}, dtype=dtype).norm_squared() == 25.0
    assert PauliTermSum({P(1): 0.1}, dtype="float32").norm_squared() == float(np.float32(0.1)) ** 2


@pytest.mark.parametrize("dtype", DTYPES)
def test_merge_matches_a_dictionary_reference(dtype):
    rng = random.Random(3)
    a, b = random_sum(rng, dtype, 20, 3), random_sum(rng, dtype, 20, 3)
    expected = dict(a.items())
    for s, c in b.items():
        if s not in expected:
            expected[s] = c  # appended in the other's row order
        elif dtype == "float32":
            expected[s] = float(np.float32(expected[s]) + np.float32(c))
        else:
            expected[s] = expected[s] + c
    other_before = b.items()
    assert a.merge(b) is None
    assert_items(a, list(expected.items()))
    assert b.items() == other_before


def test_merge_into_empty_takes_rows_and_width():
    src = PauliTermSum({P(3, 1, 70): 1.5, P(0, 0, 70): -1.0, PauliString(1 << 69, 0, 70): 2.0})
    dst = PauliTermSum()
    dst.merge(other=src)
    assert dst.items() == src.items()
    assert all(s.n_qubits == 70 for s, _ in dst.items())


def test_merge_refusals_change_nothing():
    f32 = PauliTermSum({P(1): 1.0}, dtype="float32")
    with pytest.raises(ValueError, match="^cannot merge PauliTermSums with different dtypes$"):
        f32.merge(PauliTermSum())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        f32.merge(f32)
    with pytest.raises(TypeError, match="^argument 'other': 'dict' object cannot be cast as 'PauliTermSum'$"):
        f32.merge({})
    assert f32.items() == [(P(1), 1.0)]


@pytest.mark.parametrize("x, z", [(1 << 99, 0), (0, 1 << 64)])
def test_merge_of_a_too_wide_string_changes_nothing(x, z):
    narrow = PauliTermSum({P(1, 0, 3): 1.0})
    wide = PauliTermSum({P(1, 0, 100): 0.5, PauliString(x, z, 100): 7.0, P(4, 0, 100): 1.0})
    with pytest.raises(ValueError, match=r"^tarvex: the string sets qubit (99|64), beyond the 64 qubits"):
        narrow.merge(wide)
    assert narrow.items() == [(P(1, 0, 3), 1.0)]
    empty = PauliTermSum()
    empty.merge(wide)  # an empty sum takes the other's register
    assert empty.items() == wide.items()


# ---- truncate ----

TERMS = [(P(0), 0.5), (P(1), -0.25), (P(3, 2), 1.0), (P(7, 7), 0.0), (P(1, 1), NAN), (P(31, 0), -2.0)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "policy",
    [
        dict(weight_cutoff=1, coeff_cutoff=0.0, min_terms=1000000),  # the floor plays no part
        dict(weight_cutoff=2),
        dict(coeff_cutoff=0.5),  # equality survives
        dict(coeff_cutoff=0.25, weight_cutoff=0),
        dict(coeff_cutoff=-1.0),  # only the NaN row goes
        dict(coeff_cutoff=NAN),  # every row goes
        dict(),
    ],
)
def test_truncate_with_policy(dtype, policy):
    ts = PauliTermSum(dtype=dtype)
    for s, c in TERMS:
        ts.add(s, c)
    p = TruncationPolicy(**policy)
    cut_w, cut_c = policy.get("weight_cutoff"), policy.get("coeff_cutoff", 0.0)
    expected = [(s, c) for s, c in ts.items() if (cut_w is None or s.weight <= cut_w) and cut_c <= abs(c)]
    assert ts.truncate(p) is None
    assert_items(ts, expected)
    assert all(ts[s] == c for s, c in ts.items())  # the row index is rebuilt for the kept rows


def test_truncate_compares_float32_magnitudes_widened():
    ts = PauliTermSum({P(1): 0.1}, dtype="float32")
    ts.truncate(TruncationPolicy(coeff_cutoff=0.1))  # f32 0.1 is just above the f64 cutoff
    assert len(ts) == 1
    ts.truncate(TruncationPolicy(coeff_cutoff=float(np.float32(0.1)) + 1e-12))
    assert len(ts) == 0


def test_truncate_keeping_everything_rebuilds_the_key_store():
    ts = PauliTermSum()
    for i in range(9):
        ts.add(P(i, i >> 1), 1.0 + i)
    before = ts.items()
    ts.truncate(TruncationPolicy())
    assert ts.items() == before
    sizes = [bin(s.x).count("1") + bin(s.z).count("1") for s, _ in before]
    assert ts.sparse_key_bytes == key_bytes_after_rebuild(sizes)


class Recording:
    def __init__(self, verdict):
        self.calls, self.verdict = [], verdict

    def should_truncate(self, weight, abs_coeff):
        self.calls.append((weight, abs_coeff))
        return self.verdict(weight, abs_coeff)


@pytest.mark.parametrize("dtype", DTYPES)
def test_truncate_with_python_policy(dtype):
    ts = PauliTermSum(dtype=dtype)
    for s, c in TERMS:
        ts.add(s, c)
    before = ts.items()
    policy = Recording(lambda w, m: np.bool_(w >= 3) if w == 5 else w >= 3)
    ts.truncate(policy)
    assert len(policy.calls) == len(before)
    for (w, m), (s, c) in zip(policy.calls, before):
        assert type(w) is int and w == s.weight and type(m) is float and same(m, abs(c))
        assert math.copysign(1, m) == 1
    assert_items(ts, [(s, c) for s, c in before if s.weight < 3])


@pytest.mark.parametrize(
    "policy, error",
    [
        (Recording(lambda w, m: 1), TypeError),  # a bool is required
        (Recording(lambda w, m: None), TypeError),
        (Recording(lambda w, m: 1 / 0 if w == 5 else False), ZeroDivisionError),  # fails on the last row
        (object(), AttributeError),
    ],
)
def test_truncate_failures_leave_the_sum_unchanged(policy, error):
    ts = PauliTermSum(dict(TERMS))
    before, key_bytes = ts.items(), ts.sparse_key_bytes
    with pytest.raises(error):
        ts.truncate(policy)
    assert_items(ts, before)
    assert ts.sparse_key_bytes == key_bytes
    assert PauliTermSum().truncate(object()) is None  # nothing to ask


def test_callbacks_that_touch_the_sum_are_refused():
    ts = PauliTermSum({P(1): 1.0, P(2): 2.0})
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        ts.truncate(Recording(lambda w, m: len(ts) > 5))

    class Peek(GateNoiseModel):
        def damping_factor(self, w, a):
            return ts[P(1)]

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        ts.apply_damping(Peek(), 0)
    assert ts.items() == [(P(1), 1.0), (P(2), 2.0)]


# ---- apply_damping ----


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("damping", [0.5, 0.0, -0.3, 2.0])
def test_uniform_damping(dtype, damping):
    ts = PauliTermSum(dtype=dtype)
    for s, c in [(P(0), 1.0), (P(1), -3.0), (P(1, 1), 0.7), (P(3, 6), 2.5), (P(31, 31), 0.1)]:
        ts.add(s, c)
    expected = [(s, mul(dtype, c, math.exp(-damping * s.weight))) for s, c in ts.items()]
    assert ts.apply_damping(UniformNoiseModel(damping), 4) is None
    assert_items(ts, expected)

    again = PauliTermSum(dtype=dtype)
    for s, c in expected:
        again.add(s, c)
    UniformNoiseModel(damping).apply_noise(again)  # the same damping, through the model
    assert_items(again, [(s, mul(dtype, c, math.exp(-damping * s.weight))) for s, c in expected])


def test_uniform_damping_closed_form():
    ts = PauliTermSum({P(0): 1.0, P(1): 1.0, P(3): 1.0})
    ts.apply_damping(UniformNoiseModel(0.5), 0)
    assert [c for _, c in ts.items()] == [1.0, math.exp(-0.5), math.exp(-1.0)]
    wide = PauliTermSum({PauliString(1 << 129 | 1 << 64, 1 << 129 | 1, 130): 1.0})  # weight 3, one Y
    wide.apply_damping(UniformNoiseModel(1.0), 0)
    assert wide.items()[0][1] == math.exp(-3.0)


@pytest.mark.parametrize("dtype", DTYPES)
def test_damping_with_python_model(dtype):
    class Model(GateNoiseModel):
        calls = []

        def damping_factor(self, w, active):
            self.calls.append((w, active))
            return 1 if w == 0 else 0.1 * w

    ts = PauliTermSum(dtype=dtype)
    for s, c in [(P(1), 2.0), (P(0), -1.0), (P(2), 3.0), (P(3, 3), 0.5)]:
        ts.add(s, c)
    before = ts.items()
    ts.apply_damping(Model(), active_modes=7)
    assert Model.calls == [(s.weight, 7) for s, _ in before]  # once per row, equal weights too
    assert_items(ts, [(s, mul(dtype, c, 1.0 if s.weight == 0 else 0.1 * s.weight)) for s, c in before])


@pytest.mark.parametrize(
    "factor, error",
    [(lambda w: None, TypeError), (lambda w: "0.5", TypeError), (lambda w: 1 / 0 if w == 2 else 0.5, ZeroDivisionError)],
)
def test_damping_failure_leaves_the_sum_unchanged(factor, error):
    class Model:
        def damping_factor(self, w, active):
            return factor(w)

    ts = PauliTermSum({P(1): 2.0, P(0): -1.0, P(3): 3.0})
    with pytest.raises(error):
        ts.apply_damping(Model(), 0)
    assert ts.items() == [(P(1), 2.0), (P(0), -1.0), (P(3), 3.0)]


def test_damping_argument_errors():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("noise looked at")

    ts = PauliTermSum({P(1): 1.0})
    with pytest.raises(OverflowError):
        ts.apply_damping(Untouchable(), -1)
    with pytest.raises(TypeError, match="^argument 'active_modes': "):
        ts.apply_damping(Untouchable(), "0")
    with pytest.raises(AttributeError):
        ts.apply_damping(object(), 0)
    assert PauliTermSum().apply_damping(object(), 0) is None
    assert ts.items() == [(P(1), 1.0)]
