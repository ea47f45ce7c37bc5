"""Arguments of every call: each callable binds exactly the parameters of its signature, with the
binding texts of the interpreter's own functions; a path holding a NUL byte is refused before any
file is touched, and integers out of range give the interpreter's own texts (unsigned 64-bit) or
the fixed narrow-range text (unsigned 32-bit)."""

import inspect
import os
import types

import pytest

import tarvex._native_core as nc
from tarvex import (
    CoefficientTruncator,
    FrequencyTruncationPolicy,
    FrequencyTruncator,
    GateNoiseModel,
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaSurrogateModel,
    MajoranaSurrogatePropagator,
    MajoranaTermStreamer,
    MajoranaTermSum,
    NativeNoiseModel,
    NativeTruncator,
    PauliPropagator,
    PauliString,
    PauliSurrogateModel,
    PauliSurrogatePropagator,
    PauliTermStreamer,
    PauliTermSum,
    PropagationResult,
    Simplify,
    TermBudget,
    TruncationPolicy,
    UniformNoiseModel,
    WeightTruncator,
)

from circuits import Circuit
from test_plugins import plugins  # noqa: F401  (fixture)


def binding_cases(plugins, tmp_path):
    """(name in the binding texts, callable, parameters) of every callable that takes arguments."""
    ps = PauliTermSum({PauliString(1, 0, 2): 1.0})
    ms = MajoranaTermSum({MajoranaMonomial(0b11, 2): 1.0})
    ps.save(str(tmp_path / "p"))
    ms.save(str(tmp_path / "m"))
    instances = [
        PauliString(1, 0, 2), MajoranaMonomial(0b11, 2), ps, ms,
        PauliTermStreamer.from_file(str(tmp_path / "p")), MajoranaTermStreamer.from_file(str(tmp_path / "m")),
        PauliPropagator(), MajoranaPropagator(), PauliSurrogatePropagator(), MajoranaSurrogatePropagator(),
        PauliSurrogatePropagator().build(ps, Circuit()), MajoranaSurrogatePropagator().build(ms, Circuit()),
        UniformNoiseModel(0.1), GateNoiseModel(), NativeNoiseModel(plugins["noise_keys"]),
        NativeTruncator(plugins["truncator_full"]), WeightTruncator(), CoefficientTruncator(), TermBudget(),
        FrequencyTruncator(), Simplify(), TruncationPolicy(), FrequencyTruncationPolicy(), Logger("log.jsonl"),
        PropagationResult(0.0, []),
    ]
    classes = {o for o in vars(nc).values() if isinstance(o, type)}
    assert {type(o) for o in instances} == classes  # a new class joins the list above
    cases = [("hybrid_expectation", nc.hybrid_expectation)]
    for obj in instances:
        cases.append((f"{type(obj).__name__}.__new__", type(obj)))
        cases += [(name, getattr(obj, name)) for name, attr in vars(type(obj)).items()
                  if not name.startswith("__") and not isinstance(attr, types.GetSetDescriptorType)]
    for fn, call in cases:
        try:
            params = list(inspect.signature(call).parameters.values())
        except ValueError:  # no signature: the class is not built from Python
            continue
        if params and all(p.kind == p.POSITIONAL_OR_KEYWORD for p in params):
            yield fn, call, params


def test_every_callable_binds_the_parameters_of_its_signature(plugins, tmp_path):
    seen = set()
    for fn, call, params in binding_cases(plugins, tmp_path):
        seen.add(fn)
        n = len(params)
        first = params[0].name
        refusals = [
            (lambda: call(*[None] * (n + 1)),
             f"{fn}() takes at most {n} positional argument{'s' if n != 1 else ''} ({n + 1} given)"),
            (lambda: call(bogus=None), f"{fn}() got an unexpected keyword argument 'bogus'"),
            (lambda: call(None, **{first: None}), f"{fn}() got multiple values for argument '{first}'"),
        ]
        if params[0].default is params[0].empty:
            refusals.append((call, f"{fn}() missing required argument '{first}'"))
        for attempt, text in refusals:
            with pytest.raises(TypeError) as info:
                attempt()
            assert info.value.args == (text,), fn
    assert {"PauliString.__new__", "propagate", "keep_term", "factor_term", "build", "evaluate_batch", "from_file",
            "load", "hybrid_expectation", "PauliSurrogatePropagator.__new__"} <= seen


def path_calls(bad):
    """Every call that takes a file path, each given `bad`."""
    ps = PauliTermSum({PauliString(1, 0, 2): 1.0})
    ms = MajoranaTermSum({MajoranaMonomial(0b11, 2): 1.0})
    pm = PauliSurrogatePropagator().build(ps, Circuit())
    mm = MajoranaSurrogatePropagator().build(ms, Circuit())
    return {
        "PauliTermSum.save": lambda: ps.save(bad),
        "MajoranaTermSum.save": lambda: ms.save(bad),
        "PauliTermSum.from_file": lambda: PauliTermSum.from_file(bad),
        "MajoranaTermSum.from_file": lambda: MajoranaTermSum.from_file(bad),
        "PauliTermStreamer.from_file": lambda: PauliTermStreamer.from_file(bad),
        "MajoranaTermStreamer.from_file": lambda: MajoranaTermStreamer.from_file(bad),
        "PauliPropagator.propagate": lambda: PauliPropagator().propagate(ps, Circuit([]), filename=bad),
        "PauliPropagator.expectation_value": lambda: PauliPropagator().expectation_value(ps, Circuit([]), None, bad),
        "MajoranaPropagator.propagate": lambda: MajoranaPropagator().propagate(ms, Circuit([]), bad),
        "MajoranaPropagator.expectation_value": lambda: MajoranaPropagator().expectation_value(
            ms, Circuit([]), filename=bad
        ),
        "PauliSurrogateModel.save": lambda: pm.save(bad),
        "MajoranaSurrogateModel.save": lambda: mm.save(bad),
        "PauliSurrogateModel.load": lambda: PauliSurrogateModel.load(bad),
        "MajoranaSurrogateModel.load": lambda: MajoranaSurrogateModel.load(bad),
        "Logger": lambda: Logger(bad),
    }


@pytest.mark.parametrize("suffix", ["\0.bak", "\0", "\0/../other"])
def test_paths_with_a_nul_byte_touch_no_file(tmp_path, suffix):
    # Cut at the NUL, each path would name `victim`, a valid term file.
    victim = tmp_path / "victim"
    PauliTermSum({PauliString(3, 1, 2): 0.5}).save(str(victim))
    before = victim.read_bytes()
    for name, call in path_calls(str(victim) + suffix).items():
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == ("embedded null byte",), name
        assert victim.read_bytes() == before, name
        assert os.listdir(tmp_path) == ["victim"], name
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open(str(victim) + suffix)  # the interpreter's own refusal, for comparison


NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"
NARROW = "out of range integral type conversion attempted"

INTEGER_CASES = [
    # Unsigned 64-bit: the interpreter's texts.
    ("PauliPropagator n_threads", lambda v: PauliPropagator(n_threads=v), "u64"),
    ("PauliPropagator progress_every", lambda v: PauliPropagator(progress_every=v), "u64"),
    ("MajoranaPropagator n_threads", lambda v: MajoranaPropagator(n_threads=v), "u64"),
    ("PauliSurrogatePropagator n_threads", lambda v: PauliSurrogatePropagator(n_threads=v), "u64"),
    ("MajoranaSurrogatePropagator progress_every", lambda v: MajoranaSurrogatePropagator(progress_every=v), "u64"),
    ("Logger log_every", lambda v: Logger("log.jsonl", v), "u64"),
    ("PauliString n_qubits", lambda v: PauliString(1, 0, v), "u64"),
    ("MajoranaMonomial n_modes", lambda v: MajoranaMonomial(1, v), "u64"),
    ("TermBudget min_terms", lambda v: TermBudget(v), "u64"),
    ("TermBudget.min_terms setter", lambda v: setattr(TermBudget(), "min_terms", v), "u64"),
    ("TruncationPolicy min_terms", lambda v: TruncationPolicy(min_terms=v), "u64"),
    ("FrequencyTruncator", lambda v: FrequencyTruncator(v), "u64"),
    ("FrequencyTruncationPolicy max_frequency", lambda v: FrequencyTruncationPolicy(max_frequency=v), "u64"),
    ("FrequencyTruncationPolicy min_terms", lambda v: FrequencyTruncationPolicy(min_terms=v), "u64"),
    ("PropagationResult n_terms item", lambda v: PropagationResult(0.0, [1, v]), "u64"),
    ("PropagationResult sparse_key_bytes", lambda v: PropagationResult(0.0, [], v), "u64"),
    ("PropagationResult terms_below_cutoff", lambda v: PropagationResult(0.0, [], 0, v), "u64"),
    ("surrogate build n_params", lambda v: PauliSurrogatePropagator().build(PauliTermSum(), Circuit(n_params=v)), "u64"),
    # Unsigned 32-bit: one fixed text on both sides of the range.
    ("WeightTruncator", lambda v: WeightTruncator(v), "u32"),
    ("TruncationPolicy weight_cutoff", lambda v: TruncationPolicy(weight_cutoff=v), "u32"),
    ("FrequencyTruncationPolicy weight_cutoff", lambda v: FrequencyTruncationPolicy(weight_cutoff=v), "u32"),
    ("UniformNoiseModel term_weight", lambda v: UniformNoiseModel(0.1).damping_factor(v, 0), "u32"),
    ("PauliTermSum.apply_damping active_modes", lambda v: PauliTermSum().apply_damping(UniformNoiseModel(0.1), v), "u32"),
]


@pytest.mark.parametrize("name, call, width", INTEGER_CASES, ids=[c[0] for c in INTEGER_CASES])
def test_unsigned_arguments_out_of_range(name, call, width):
    top = 2**64 if width == "u64" else 2**32
    expected = {-1: NEGATIVE, top: TOO_BIG, 2**70: TOO_BIG} if width == "u64" else {-1: NARROW, top: NARROW, 2**70: NARROW}
    for value, text in expected.items():
        with pytest.raises(OverflowError) as info:
            call(value)
        assert info.value.args == (text,), value


@pytest.mark.parametrize("cls, method, kind", [(NativeTruncator, "keep_term", "truncator_full"),
                                               (NativeNoiseModel, "factor_term", "noise_keys")])
def test_plugin_entry_words_and_unit_counts_are_unsigned_64_bit(plugins, cls, method, kind):
    call = getattr(cls(plugins[kind]), method)
    extra = (0.5,) if cls is NativeTruncator else ()
    for value, text in ((-1, NEGATIVE), (2**64, TOO_BIG)):
        with pytest.raises(OverflowError) as info:
            call(0, [1, value], 3, 1, *extra)
        assert info.value.args == (text,)
        with pytest.raises(OverflowError) as info:
            call(0, [1], value, 1, *extra)
        assert info.value.args == (text,)
    with pytest.raises(OverflowError) as info:
        call(0, [1], 3, -1, *extra)  # the weight is 32-bit
    assert info.value.args == (NARROW,)
