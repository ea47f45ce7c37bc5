"""Path and unsigned-integer arguments of every call that takes them: a path holding a NUL byte is
refused before any file is touched, and integers out of range give the interpreter's own texts
(unsigned 64-bit) or the fixed narrow-range text (unsigned 32-bit)."""

import os

import pytest

from tarvex import (
    FrequencyTruncationPolicy,
    FrequencyTruncator,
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
    TermBudget,
    TruncationPolicy,
    UniformNoiseModel,
    WeightTruncator,
)

from propagation_oracle import Circuit
from test_plugins import plugins  # noqa: F401  (fixture)


class SCircuit:
    def __init__(self, n_params=0):
        self.layers = []
        self.n_params = n_params


def path_calls(bad):
    """Every call that takes a file path, each given `bad`."""
    ps = PauliTermSum({PauliString(1, 0, 2): 1.0})
    ms = MajoranaTermSum({MajoranaMonomial(0b11, 2): 1.0})
    pm = PauliSurrogatePropagator().build(ps, SCircuit())
    mm = MajoranaSurrogatePropagator().build(ms, SCircuit())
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
    ("surrogate build n_params", lambda v: PauliSurrogatePropagator().build(PauliTermSum(), SCircuit(v)), "u64"),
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
