import inspect
import math

import pytest

from tarvex._native_core import Logger, PropagationResult


def test_logger_settings():
    assert (Logger("run.jsonl").filename, Logger("run.jsonl").log_every) == ("run.jsonl", 1)
    assert Logger("a", 0).log_every == 1
    assert Logger(filename="b", log_every=7).log_every == 7
    assert Logger("c", 2**64 - 1).log_every == 2**64 - 1
    assert str(inspect.signature(Logger)) == "(filename, log_every=1)"
    with pytest.raises(AttributeError):
        Logger("a").log_every = 3


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((3,), TypeError, "argument 'filename': "),
        (("a", None), TypeError, "argument 'log_every': "),
        (("a", 1.5), TypeError, "argument 'log_every': "),
        (("a", -1), OverflowError, ""),
        (("a", 2**64), OverflowError, ""),
    ],
)
def test_logger_refuses_bad_arguments(args, error, text):
    with pytest.raises(error, match="^" + text):
        Logger(*args)


def test_logger_and_result_refuse_subclasses():
    for cls in (Logger, PropagationResult):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_result_fields_and_repr():
    r = PropagationResult(0.5, [3, 7])
    assert (r.expectation_value, r.n_terms, r.sparse_key_bytes, r.terms_below_cutoff) == (0.5, [3, 7], 0, 0)
    assert repr(r) == "PropagationResult(expectation_value=0.5, n_terms=[2 entries], sparse_key_bytes=0, terms_below_cutoff=0)"
    r.n_terms.append(9)
    assert r.n_terms == [3, 7]
    r = PropagationResult(expectation_value=1, n_terms=(2**64 - 1,), sparse_key_bytes=12, terms_below_cutoff=4)
    assert repr(r) == (
        "PropagationResult(expectation_value=1, n_terms=[1 entries], sparse_key_bytes=12, terms_below_cutoff=4)"
    )
    assert r.n_terms == [2**64 - 1]
    for value, text in [(1e-7, "0.0000001"), (-0.0, "-0"), (math.nan, "NaN"), (-math.inf, "-inf"), (1e22, "10000000000000000000000")]:
        assert repr(PropagationResult(value, [])).startswith(f"PropagationResult(expectation_value={text}, n_terms=[0 entries]")
    assert str(inspect.signature(PropagationResult)) == (
        "(expectation_value, n_terms, sparse_key_bytes=0, terms_below_cutoff=0)"
    )
    assert PropagationResult.sparse_key_bytes.__doc__ == (
        "Bytes of resident sparse term keys held by the evolved term sum at the\nend of the run."
    )
    assert PropagationResult.terms_below_cutoff.__doc__ == "Live terms whose magnitude is below the coefficient cutoff."


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("x", [1]), TypeError, "argument 'expectation_value': "),
        ((0.0, "12"), TypeError, "argument 'n_terms': "),
        ((0.0, 12), TypeError, "argument 'n_terms': "),
        ((0.0, [1, -1]), OverflowError, ""),
        ((0.0, [1, 2.0]), TypeError, "argument 'n_terms': "),
        ((0.0, [1], -3), OverflowError, ""),
        ((0.0, [1], 0, "4"), TypeError, "argument 'terms_below_cutoff': "),
        # The first bad argument is the one reported.
        (("x", "y"), TypeError, "argument 'expectation_value': "),
    ],
)
def test_result_refuses_bad_arguments(args, error, text):
    with pytest.raises(error, match="^" + text):
        PropagationResult(*args)
