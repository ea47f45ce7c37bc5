import inspect
import math

import numpy as np
import pytest

from tarvex import _native_core as nc

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: nc.WeightTruncator(), "WeightTruncator(weight=None)"),
        (lambda: nc.WeightTruncator(4294967295), "WeightTruncator(weight=4294967295)"),
        (lambda: nc.WeightTruncator(weight=True), "WeightTruncator(weight=1)"),
        (lambda: nc.CoefficientTruncator(1e-10), "CoefficientTruncator(coefficient=0.0000000001)"),
        (lambda: nc.CoefficientTruncator(2.0), "CoefficientTruncator(coefficient=2)"),
        (lambda: nc.CoefficientTruncator(3), "CoefficientTruncator(coefficient=3)"),
        (lambda: nc.CoefficientTruncator(-0.0), "CoefficientTruncator(coefficient=-0)"),
        (lambda: nc.CoefficientTruncator(0.1), "CoefficientTruncator(coefficient=0.1)"),
        (lambda: nc.CoefficientTruncator(1e22), "CoefficientTruncator(coefficient=10000000000000000000000)"),
        (lambda: nc.CoefficientTruncator(-INF), "CoefficientTruncator(coefficient=-inf)"),
        (lambda: nc.CoefficientTruncator(NAN), "CoefficientTruncator(coefficient=NaN)"),
        (lambda: nc.CoefficientTruncator(None), "CoefficientTruncator(coefficient=None)"),
        (lambda: nc.TermBudget(2**64 - 1), "TermBudget(min_terms=18446744073709551615)"),
        (lambda: nc.TermBudget(), "TermBudget(min_terms=None)"),
        (lambda: nc.FrequencyTruncator(0), "FrequencyTruncator(frequency=0)"),
        (lambda: nc.Simplify(), "Simplify(enabled=true)"),
        (lambda: nc.Simplify(enabled=False), "Simplify(enabled=false)"),
        (lambda: nc.Simplify(np.bool_(False)), "Simplify(enabled=false)"),
    ],
)
def test_reprs(make, text):
    assert repr(make()) == text


def test_policy_keeps_default_repr():
    p = nc.TruncationPolicy()
    assert repr(p).startswith("<tarvex._native_core.TruncationPolicy object at 0x")
    assert (p.weight_cutoff, p.coeff_cutoff, p.min_terms) == (None, 0.0, None)


SIGNATURES = [
    (nc.WeightTruncator, "(weight=None)"),
    (nc.CoefficientTruncator, "(coefficient=None)"),
    (nc.TermBudget, "(min_terms=None)"),
    (nc.FrequencyTruncator, "(frequency=None)"),
    (nc.Simplify, "(enabled=True)"),
    (nc.TruncationPolicy, "(weight_cutoff=None, coeff_cutoff=0.0, min_terms=None)"),
]


@pytest.mark.parametrize("cls, sig", SIGNATURES)
def test_signatures_modules_and_subclasses(cls, sig):
    assert str(inspect.signature(cls)) == sig
    assert cls.__module__ == "tarvex._native_core"

    class Sub(cls):
        pass

    obj = Sub()
    assert isinstance(obj, cls) and type(obj) is Sub


def test_class_texts():
    assert nc.WeightTruncator.__doc__ == (
        "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\n"
        "Applies to both propagators.\n\n"
        "A term with weight `w` is exponentially unlikely in `w` to\n"
        "contribute to the final state, which is why this is a useful\n"
        "truncation criterion for larger circuits!\n"
    )
    assert nc.TermBudget.__doc__ == "Term-count floor, below which truncation is suppressed."
    assert nc.TruncationPolicy.__doc__.startswith("Controls when and how terms are discarded during propagation.\n\n")
    assert nc.TruncationPolicy.__doc__.endswith("    min_terms: Live-term floor below which truncation is suppressed.")
    for cls in (nc.CoefficientTruncator, nc.FrequencyTruncator, nc.Simplify):
        assert cls.__doc__ in (None, "")
    sig = inspect.signature(nc.TruncationPolicy.should_truncate)
    assert str(sig) == "(self, /, weight, abs_coeff)"
    assert nc.TruncationPolicy.should_truncate.__doc__ == (
        "Return True if a term with *weight* and |coefficient| *abs_coeff* should be discarded."
    )


# (class, attribute, accepted values with what reads back, a wrong-type value)
ATTRIBUTES = [
    (nc.WeightTruncator, "weight", [(7, 7), (None, None)], "7"),
    (nc.CoefficientTruncator, "coefficient", [(-1, -1.0), (None, None), (NAN, NAN)], "x"),
    (nc.TermBudget, "min_terms", [(2**64 - 1, 2**64 - 1), (None, None)], 1.5),
    (nc.FrequencyTruncator, "frequency", [(3, 3), (None, None)], [1]),
    (nc.Simplify, "enabled", [(False, False), (np.bool_(True), True)], 1),
    (nc.TruncationPolicy, "weight_cutoff", [(0, 0), (None, None)], 2.0),
    (nc.TruncationPolicy, "coeff_cutoff", [(INF, INF), (-2, -2.0)], None),
    (nc.TruncationPolicy, "min_terms", [(10, 10), (None, None)], "10"),
]


@pytest.mark.parametrize("cls, name, values, wrong", ATTRIBUTES)
def test_attributes_convert_like_the_constructor(cls, name, values, wrong):
    obj = cls()
    for given, read in values:
        setattr(obj, name, given)
        got = getattr(obj, name)
        assert got == read or (read != read and got != got)
        assert type(got) is type(read)
        assert getattr(cls(**{name: given}), name) == got or got != got
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        setattr(obj, name, wrong)
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        cls(**{name: wrong})
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: nc.WeightTruncator(-1), OverflowError),
        (lambda: nc.WeightTruncator(2**32), OverflowError),
        (lambda: nc.TruncationPolicy(weight_cutoff=2**32), OverflowError),
        (lambda: nc.TermBudget(-1), OverflowError),
        (lambda: nc.FrequencyTruncator(2**64), OverflowError),
        (lambda: nc.Simplify(None), TypeError),
        (lambda: nc.Simplify(1), TypeError),
        (lambda: nc.TruncationPolicy(coeff_cutoff=None), TypeError),
        (lambda: nc.WeightTruncator(1, 2), TypeError),
        (lambda: nc.WeightTruncator(wieght=1), TypeError),
        (lambda: nc.TruncationPolicy(1, 0.5, 3, 4), TypeError),
    ],
)
def test_constructor_refusals(make, error):
    with pytest.raises(error):
        make()


def test_out_of_range_u32_message():
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        nc.WeightTruncator(2**32)
    w = nc.WeightTruncator(3)
    with pytest.raises(OverflowError):
        w.weight = -1
    assert w.weight == 3


@pytest.mark.parametrize(
    "policy, weight, abs_coeff, expected",
    [
        (dict(weight_cutoff=2), 3, 1.0, True),
        (dict(weight_cutoff=2), 2, 0.0, False),  # 0.0 is not below the default cutoff 0.0
        (dict(coeff_cutoff=0.1), 0, NAN, False),
        (dict(coeff_cutoff=0.1), 0, 0.1, False),
        (dict(coeff_cutoff=0.1), 0, 0.09999999999999999, True),
        (dict(coeff_cutoff=NAN), 0, 0.0, False),
        (dict(weight_cutoff=0, coeff_cutoff=1.0, min_terms=10**9), 1, 5.0, True),
        (dict(min_terms=10**9), 10**6, 0.0, False),
        (dict(coeff_cutoff=-INF), 4294967295, -1.0, False),
    ],
)
def test_should_truncate(policy, weight, abs_coeff, expected):
    assert nc.TruncationPolicy(**policy).should_truncate(weight, abs_coeff) is expected
    assert nc.TruncationPolicy(**policy).should_truncate(abs_coeff=abs_coeff, weight=weight) is expected


def test_should_truncate_argument_errors():
    p = nc.TruncationPolicy()
    with pytest.raises(OverflowError):
        p.should_truncate(2**32, 1.0)
    with pytest.raises(TypeError, match="^argument 'abs_coeff': "):
        p.should_truncate(1, "x")
    with pytest.raises(TypeError):
        p.should_truncate(1)


def test_values_are_not_validated():
    assert math.isinf(nc.TruncationPolicy(coeff_cutoff=-INF).coeff_cutoff)
    assert nc.CoefficientTruncator(-5).coefficient == -5.0
