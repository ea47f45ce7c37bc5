import importlib
import inspect
import math
import sys
import textwrap

import pytest

import tarvex
from conftest import run_child
from tarvex import _native_core as nc


def test_import_is_cached():
    again = importlib.import_module("tarvex._native_core")
    assert again is nc
    names = list(nc.__all__)
    del sys.modules["tarvex._native_core"]
    try:
        reloaded = importlib.import_module("tarvex._native_core")
        assert reloaded is nc
        assert list(reloaded.__all__) == names
    finally:
        sys.modules["tarvex._native_core"] = nc


def test_native_available():
    assert nc.native_available() is True
    with pytest.raises(TypeError):
        nc.native_available(1)
    assert str(inspect.signature(nc.native_available)) == "()"
    assert nc.__all__[0] == "native_available"
    assert tarvex.native_available is nc.native_available


def test_all_follows_registration_order():
    order = [
        "native_available", "MajoranaMonomial", "PauliString", "MajoranaTermSum", "MajoranaTermStreamer",
        "PauliTermSum", "PauliTermStreamer", "TruncationPolicy", "UniformNoiseModel", "GateNoiseModel",
        "NativeNoiseModel", "MajoranaPropagator", "PauliPropagator", "PropagationResult", "Logger",
        "FrequencyTruncationPolicy", "FrequencyTruncator", "CoefficientTruncator", "WeightTruncator",
        "TermBudget", "NativeTruncator", "Simplify", "PauliSurrogateModel", "MajoranaSurrogateModel",
        "PauliSurrogatePropagator", "MajoranaSurrogatePropagator", "hybrid_expectation",
    ]
    names = list(nc.__all__)
    assert names == order
    for n in names:
        obj = getattr(nc, n)
        if isinstance(obj, type):
            assert obj.__module__ == "tarvex._native_core"


def test_sub_interpreter_import_fails():
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import tarvex._native_core as nc
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import tarvex._native_core")
        except Exception as e:
            print(type(e).__name__, str(e))
        else:
            print("imported")
        print(nc.native_available())
        """
    )
    out = run_child([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120).stdout
    first, second = out.strip().splitlines()
    assert "ImportError" in first and "sub-interpreters" in first
    assert second == "True"


# Sub-interpreter imports that come before the main interpreter's own, each tried twice.
SUB_INTERPRETER_FIRST = {
    "isolated": """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        for _ in range(2):
            try:
                interpreters.run_string(interp, "import tarvex")
            except Exception as e:
                print(type(e).__name__, str(e))
            else:
                print("imported")
        interpreters.destroy(interp)
        """,
    # A legacy sub-interpreter, destroyed when the call returns; -1 is the import's failure.
    "legacy": """
        import _testcapi
        for _ in range(2):
            print(_testcapi.run_in_subinterp("import tarvex"))
        """,
}


@pytest.mark.parametrize("kind", SUB_INTERPRETER_FIRST)
def test_a_refused_sub_interpreter_import_leaves_the_module_to_the_main_interpreter(kind):
    if kind == "legacy" and not hasattr(pytest.importorskip("_testcapi"), "run_in_subinterp"):
        pytest.skip("this interpreter has no legacy sub-interpreters")
    code = textwrap.dedent(SUB_INTERPRETER_FIRST[kind]) + textwrap.dedent(
        """
        import tarvex
        class Circuit:
            layers = [[type("Gate", (), {"generator": tarvex.PauliString(1, 0, 1), "angle": 0.5})()]]
        obs = tarvex.PauliTermSum({tarvex.PauliString(0, 1, 1): 1.0})
        print(round(tarvex.PauliPropagator().expectation_value(obs, Circuit()).expectation_value, 6))
        """
    )
    done = run_child([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    *refusals, value = done.stdout.strip().splitlines()
    if kind == "isolated":
        assert len(refusals) == 2
        assert all(r.startswith("RunFailedError ") and "ImportError" in r and "does not support sub-interpreters" in r
                   for r in refusals), refusals
    else:
        assert refusals == ["-1", "-1"]
        assert done.stderr.count("ImportError: tarvex._native_core does not support sub-interpreters") == 2
    assert value == str(round(math.cos(0.5), 6))


SUBCLASSABLE = {
    "TruncationPolicy", "UniformNoiseModel", "GateNoiseModel", "NativeNoiseModel", "FrequencyTruncator",
    "CoefficientTruncator", "WeightTruncator", "TermBudget", "NativeTruncator", "Simplify", "PauliTermSum",
    "MajoranaTermSum",
}


@pytest.mark.parametrize("name", [n for n in nc.__all__ if isinstance(getattr(nc, n), type)])
def test_python_subclasses_follow_the_class_table(name):
    cls = getattr(nc, name)
    assert cls.__module__ == "tarvex._native_core"
    if name in SUBCLASSABLE:
        sub = type("Sub", (cls,), {})
        assert issubclass(sub, cls)
    else:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
