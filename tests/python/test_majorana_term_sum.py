"""MajoranaTermSum: storage, indexing and the whole-sum operations. The arithmetic is shared with
PauliTermSum (tested there); these tests cover what the Majorana keys change: rows are weighed
with the Jordan-Wigner weight on the sum's own register, whatever register a monomial came from."""

import inspect
import math
import random

import numpy as np
import pytest

from tarvex._native_core import GateNoiseModel, MajoranaMonomial, MajoranaTermSum, TruncationPolicy, UniformNoiseModel

NAN = float("nan")


def M(modes, n=8):
    return MajoranaMonomial(modes, n)


def summary(ts):
    return [(m.modes, m.n_modes, m.weight, m.is_number_preserving, c) for m, c in ts.items()]


def test_empty_sum_and_construction():
    ts = MajoranaTermSum()
    assert len(ts) == 0 and not ts and ts.dtype == "float64" and ts.items() == [] and ts.sparse_key_bytes == 8
    assert ts[M(3)] == 0.0 and len(ts) == 0
    d = {M(0b11): 1, M(0b100): 0.5, M(0): -2.0}
    ts = MajoranaTermSum(d)
    assert ts.items() == [(M(0b11), 1.0), (M(0b100), 0.5), (M(0), -2.0)] and ts
    assert all(type(c) is float for _, c in ts.items())
    f32 = MajoranaTermSum(terms={M(1): 0.1}, dtype="float32")
    assert f32.dtype == "float32" and f32[M(1)] == 0.10000000149011612


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"dtype": "float16"}, ValueError, "unknown dtype: float16"),
        ({"dtype": "float64 "}, ValueError, "unknown dtype: float64 "),
        ({"dtype": 64}, TypeError, "argument 'dtype': "),
        ({"terms": [(M(1), 1.0)]}, TypeError, "argument 'terms': 'list' object cannot be cast as 'dict'"),
        ({"terms": {1: 1.0}}, TypeError, "'int' object cannot be cast as 'MajoranaMonomial'"),
        ({"terms": {M(1): "1.0"}}, TypeError, "must be real number, not str"),
    ],
)
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error) as e:
        MajoranaTermSum(**kwargs)
    assert str(e.value).startswith(message)


def test_add_set_lookup_and_delete():
    ts = MajoranaTermSum()
    ts.add(M(0b11, 4), 2.0)
    ts.add(term=M(0b11, 12), coeff=2)  # the same mask on another register: one row
    assert len(ts) == 1 and ts[M(0b11, 2)] == 4.0
    ts[M(0b11)] = 2.0
    ts[M(0b11)] = 2.0
    assert ts[M(0b11)] == 2.0
    ts[M(0b11)] = 0.0
    ts.add(M(0b1000), 1.5)
    ts.add(M(0b1000), -1.5)
    assert len(ts) == 2 and ts.items() == [(M(0b11), 0.0), (M(0b1000), 0.0)] and ts
    with pytest.raises(TypeError, match="^argument 'term': 'int' object cannot be cast as 'MajoranaMonomial'$"):
        ts[1]
    with pytest.raises(TypeError, match="^argument 'coeff': "):
        ts[M(1)] = "x"
    with pytest.raises(TypeError, match="^argument 'term': "):
        ts.add(1, 1.0)
    for key in (M(0b11), M(5), "anything"):
        with pytest.raises(NotImplementedError, match="^can't delete item$"):
            del ts[key]
    assert len(ts) == 2


def test_rows_are_read_on_the_sums_register():
    # The first monomial fixes 4 modes (2 sites, one key word). A monomial made for 8 modes brings
    # a prefix parity over 4 sites; the sum stores the parity of its own register instead.
    ts = MajoranaTermSum({M(0b1, 4): 1.0})
    ts.add(M(0b1000, 8), 2.0)  # mode 3: site 1 alone
    ts[M(0b0101, 16)] = 3.0
    assert summary(ts) == [(0b1, 4, 1, False, 1.0), (0b1000, 4, 2, False, 2.0), (0b0101, 4, 2, False, 3.0)]
    assert [m.weight for m, _ in ts.items()] == [MajoranaMonomial(m, 4).weight for m in (0b1, 0b1000, 0b0101)]
    # Weights used by truncation and damping are the register's too.
    seen = []
    ts.apply_damping(type("N", (), {"damping_factor": lambda self, w, a: seen.append(w) or 1.0})(), 0)
    assert seen == [1, 2, 2]
    # Mode 64 needs a second key word: refused, nothing changes.
    before = (summary(ts), ts.sparse_key_bytes)
    with pytest.raises(ValueError, match="^tarvex: the monomial sets mode 64, beyond the 64 modes that this term"):
        ts.add(M(1 << 64, 80), 1.0)
    with pytest.raises(ValueError):
        ts[M(1 << 100, 4)] = 1.0
    assert (summary(ts), ts.sparse_key_bytes) == before
    # Bits past the register stay stored while they fit the word, and count in no weight.
    ts.add(M(1 << 63, 4), 1.0)
    assert ts.items()[-1][0].modes == 1 << 63 and ts.items()[-1][0].weight == 0
    assert ts[M(1 << 200, 4)] == 0.0


def test_merge_brings_other_registers_into_this_one():
    small = MajoranaTermSum({M(0b10, 4): 1.0})
    big = MajoranaTermSum({M(0b10, 12): 0.5, M(0b1, 12): 2.0, M(0b1100, 12): -1.0})
    small.merge(big)
    assert summary(small) == [
        (0b10, 4, 1, False, 1.5),
        (0b1, 4, 1, False, 2.0),
        (0b1100, 4, 1, True, -1.0),
    ]
    assert small.norm_squared() == 1.5**2 + 2.0**2 + 1.0
    empty = MajoranaTermSum()
    empty.merge(other=big)  # an empty sum takes the other's register
    assert summary(empty) == summary(big)
    wide = MajoranaTermSum({M(1, 200): 1.0, M(1 << 150, 200): 1.0})
    with pytest.raises(ValueError, match="^tarvex: the monomial sets mode 150, beyond the 64 modes"):
        small.merge(wide)
    with pytest.raises(ValueError, match="^cannot merge MajoranaTermSums with different dtypes$"):
        small.merge(MajoranaTermSum(dtype="float32"))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        small.merge(small)
    assert len(small) == 3


def jw_sum(n_sites, seed, dtype="float64"):
    rng = random.Random(seed)
    ts = MajoranaTermSum(dtype=dtype)
    for _ in range(30):
        ts.add(MajoranaMonomial(rng.randrange(1 << (2 * n_sites)), 2 * n_sites), rng.uniform(-2, 2))
    return ts


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_truncate_and_uniform_damping_use_jordan_wigner_weights(dtype):
    ts = jw_sum(6, 1, dtype)
    ts.add(M(0b1, 12), NAN)
    rows = ts.items()
    ts.truncate(TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.5))
    assert ts.items() == [(m, c) for m, c in rows if m.weight <= 3 and 0.5 <= abs(c)]
    assert all(ts[m] == c for m, c in ts.items())
    rows = ts.items()
    ts.apply_damping(UniformNoiseModel(0.5), 7)
    for (m, c), (m2, d) in zip(rows, ts.items()):
        f = math.exp(m.weight * -0.5)
        assert m == m2 and d == (float(np.float32(c) * np.float32(f)) if dtype == "float32" else f * c)


def test_python_policies_and_noise():
    ts = MajoranaTermSum({M(0b1): 1.0, M(0b11): 0.0, M(0b1000000): NAN})
    ts.truncate(TruncationPolicy(weight_cutoff=None, coeff_cutoff=0.0, min_terms=10))
    assert ts.items() == [(M(0b1), 1.0), (M(0b11), 0.0)]

    calls = []

    class Policy:
        def should_truncate(self, weight, abs_coeff):
            calls.append((weight, abs_coeff))
            return weight > 1

    ts = MajoranaTermSum({M(0b100): -1.0, M(0b11): 0.5})
    ts.truncate(Policy())
    assert calls == [(2, 1.0), (1, 0.5)] and ts.items() == [(M(0b11), 0.5)]

    class Bad:
        def should_truncate(self, weight, abs_coeff):
            return 1

    with pytest.raises(TypeError):
        ts.truncate(Bad())
    assert ts.items() == [(M(0b11), 0.5)]

    class Noise(GateNoiseModel):
        def damping_factor(self, term_weight, active_modes):
            if term_weight == 2:
                raise ArithmeticError("no")
            return 0.5 + active_modes

    ts = MajoranaTermSum({M(0b11): 1.0, M(0b1): 2.0})
    ts.apply_damping(Noise(), active_modes=1)
    assert ts.items() == [(M(0b11), 1.5), (M(0b1), 3.0)]
    ts.add(M(0b100), 1.0)  # weight 2: the callback fails after the first rows were asked
    with pytest.raises(ArithmeticError):
        ts.apply_damping(Noise(), 0)
    assert ts.items() == [(M(0b11), 1.5), (M(0b1), 3.0), (M(0b100), 1.0)]
    # A register of one site or none gives every row weight 0.
    seen = []
    MajoranaTermSum({M(0b1, 1): 1.0}).apply_damping(type("N", (), {"damping_factor": lambda s, w, a: seen.append(w) or 1})(), 0)
    assert seen == [0]


def parity_bits(mask, n_sites):
    """Set bits of the prefix parity over the sites: site k when the modes at sites 0..k are odd."""
    return sum(bin(mask & ((1 << (2 * k + 2)) - 1)).count("1") % 2 for k in range(n_sites))


def test_copy_scale_and_key_bytes():
    ts = jw_sum(3, 4, "float32")
    c = ts.copy()
    positions = sum(bin(m.modes).count("1") + parity_bits(m.modes, 3) for m, _ in ts.items())
    assert c.sparse_key_bytes == 8 * (len(ts) + 1) + 4 * positions
    c.scale(0.0)
    c.add(M(0b1, 6), 1.0)
    assert c.dtype == "float32" and type(c) is MajoranaTermSum
    assert all(v != 0.0 for _, v in ts.items())
    before = ts.items()
    ts.scale(1 / 3)
    assert ts.items() == [(m, float(np.float32(v) * np.float32(1 / 3))) for m, v in before]


def test_type_surface():
    assert str(inspect.signature(MajoranaTermSum)) == "(terms=None, dtype=None)"
    assert MajoranaTermSum.__doc__.startswith("A mutable, weighted sum of Majorana monomials with real coefficients.")
    cases = {
        "add": ("(self, /, term, coeff)", "Add *coeff* * *term* to the sum, accumulating if the monomial is already present."),
        "scale": ("(self, /, factor)", "Multiply every coefficient by *factor* in-place."),
        "merge": ("(self, /, other)", "Add all terms from *other* into this sum. Both sums must share the same dtype."),
        "merge_from_file": ("(self, /, streamer)", "Stream terms from a file and merge them into this sum one at a time,"),
        "truncate": ("(self, /, policy)", "Deduplicate and remove terms according to *policy*."),
        "apply_damping": ("(self, /, noise, active_modes)", "Apply noise damping to every coefficient."),
        "norm_squared": ("(self, /)", "Return the sum of |coefficient|^2 over all terms."),
        "items": ("(self, /)", "Return all (monomial, coefficient) pairs."),
        "copy": ("(self, /)", "Return a shallow copy of this term sum."),
        "save": ("(self, /, path)", "Save this term sum to a gzip-compressed binary file. Coefficients are"),
        "from_file": ("(path)", "Load a MajoranaTermSum from a gzip-compressed binary file saved by `propagate` or"),
    }
    for name, (sig, first) in cases.items():
        method = getattr(MajoranaTermSum, name)
        assert str(inspect.signature(method)) == sig
        assert method.__doc__.splitlines()[0] == first
    assert MajoranaTermSum.sparse_key_bytes.__doc__.splitlines() == [
        "Bytes of resident sparse key storage held by this term sum.",
        "",
        "Keys only: coefficients and merge metadata are excluded.",
    ]
    assert MajoranaTermSum.dtype.__doc__ == 'Coefficient precision: "float64" or "float32".'
