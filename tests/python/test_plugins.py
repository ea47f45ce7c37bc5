"""Plug-in loading, checks, calls and lifetime, against small C libraries built from tests/plugins."""

import gc
import os
import shutil
import sys
from pathlib import Path

import pytest

from conftest import build_shared_library, run_child
from tarvex import _native_core as nc

ROOT = Path(__file__).resolve().parents[2]
SOURCES = ROOT / "tests" / "plugins"


@pytest.fixture(scope="session")
def plugins(tmp_path_factory):
    """Compiles every tests/plugins/*.c with the system C compiler; name -> library path."""
    out = tmp_path_factory.mktemp("plugins")
    return {src.stem: build_shared_library([src], out / f"{src.stem}.so", f"-I{ROOT / 'include'}", f"-I{SOURCES}")
            for src in sorted(SOURCES.glob("*.c"))}


@pytest.fixture
def log(tmp_path, monkeypatch):
    """The test plug-ins' call log: log() returns the lines written since the last call."""
    path = tmp_path / "calls.log"
    monkeypatch.setenv("TARVEX_TEST_PLUGIN_LOG", str(path))
    monkeypatch.delenv("TARVEX_TEST_BATCH", raising=False)

    def take():
        if not path.exists():
            return []
        lines = path.read_text().splitlines()
        path.unlink()
        return lines

    return take


def mapped(path):
    real = os.path.realpath(path)
    with open("/proc/self/maps") as f:
        return any(real in line for line in f)


KINDS = {"truncator": nc.NativeTruncator, "noise": nc.NativeNoiseModel}

REFUSALS = [
    ("truncator_no_abi", ValueError, "truncator plugin '{p}' does not export tarvex_truncator_abi_version: "),
    ("truncator_abi2", ValueError, "truncator plugin '{p}' targets ABI version 2, expected 1"),
    (
        "truncator_depends4",
        ValueError,
        "truncator plugin '{p}' declares unknown dependency bits 0x4 (this build understands 0x3); "
        "it was likely built against a newer tarvex",
    ),
    ("truncator_no_keep", ValueError, "truncator plugin '{p}' does not export tarvex_truncator_keep: "),
    (
        "truncator_create_only",
        ValueError,
        "truncator plugin '{p}' must export both tarvex_truncator_create and tarvex_truncator_destroy, or neither",
    ),
    ("noise_no_abi", ValueError, "noise plugin '{p}' does not export tarvex_noise_abi_version: "),
    ("noise_abi0", ValueError, "noise plugin '{p}' targets ABI version 0, expected 1"),
    (
        "noise_depends8",
        ValueError,
        "noise plugin '{p}' declares unknown dependency bits 0x8 (this build understands 0x3); "
        "it was likely built against a newer tarvex",
    ),
    ("noise_no_factor", ValueError, "noise plugin '{p}' does not export tarvex_noise_factor: "),
    (
        "noise_destroy_only",
        ValueError,
        "noise plugin '{p}' must export both tarvex_noise_create and tarvex_noise_destroy, or neither",
    ),
]


@pytest.mark.parametrize("name, error, text", REFUSALS)
def test_refused_plugins(plugins, log, name, error, text):
    path = plugins[name]
    cls = KINDS[name.split("_")[0]]
    with pytest.raises(error) as info:
        cls(path, config="{}")
    message = str(info.value)
    expected = text.format(p=path)
    if expected.endswith(": "):  # the loader's own reason follows
        assert message.startswith(expected) and "undefined symbol" in message
    else:
        assert message == expected
    assert log() == []  # no create, so no destroy
    assert not mapped(path)  # closed again


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_open_failures(tmp_path, plugins, kind):
    cls = KINDS[kind]
    missing = str(tmp_path / "missing.so")
    with pytest.raises(OSError) as info:
        cls(missing)
    assert str(info.value).startswith(f"failed to load {kind} plugin '{missing}': ")
    assert "No such file" in str(info.value)
    assert info.value.args == (str(info.value),)

    for path, reason in [
        ("a\0b.so", "could not create a C string from bytes"),
        ("ab.so\0", "could not create a C string from bytes with trailing null"),
    ]:
        with pytest.raises(OSError) as info:
            cls(path)
        assert str(info.value) == f"failed to load {kind} plugin '{path}': {reason}"

    text = tmp_path / "not_a_library.so"
    text.write_text("hello")
    with pytest.raises(OSError, match=f"^failed to load {kind} plugin '{text}': "):
        cls(str(text))



@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_bare_names_follow_the_loaders_search(tmp_path, plugins, kind, monkeypatch):
    # As ctypes.CDLL: a name without "/" is searched for on the loader's path, not in the working
    # directory; the loader's path finds libc, which exports no plug-in entries.
    cls = KINDS[kind]
    shutil.copy(plugins[f"{kind}_full" if kind == "truncator" else "noise_keys"], tmp_path / "here.so")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as info:
        cls("here.so")
    assert str(info.value).startswith(f"failed to load {kind} plugin 'here.so': ")
    assert cls("./here.so").depends in (1, 3)
    with pytest.raises(ValueError, match=f"^{kind} plugin 'libc.so.6' does not export tarvex_{kind}_abi_version: "):
        cls("libc.so.6")
    # With the folder on the loader's path (read at process start), the bare name is found there.
    result = run_child(
        [sys.executable, "-c", f"from tarvex import _native_core as nc; print(nc.{cls.__name__}('here.so').depends)"],
        env={**os.environ, "LD_LIBRARY_PATH": str(tmp_path)},
        cwd="/",
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) in (1, 3)


def test_argument_conversion(plugins):
    path = plugins["truncator_full"]
    with pytest.raises(TypeError, match="^argument 'path': "):
        nc.NativeTruncator(Path(path))
    with pytest.raises(TypeError, match="^argument 'config': "):
        nc.NativeTruncator(path, config=1)
    with pytest.raises(TypeError):
        nc.NativeNoiseModel()


@pytest.mark.parametrize(
    "name, depends",
    [("truncator_full", 3), ("truncator_minimal", 0), ("truncator_layer", 2), ("noise_keys", 1), ("noise_weight", 0)],
)
def test_properties_and_repr(plugins, name, depends):
    cls = KINDS[name.split("_")[0]]
    obj = cls(plugins[name])
    assert obj.depends == depends and obj.abi_version == 1
    assert repr(obj) == f"{cls.__name__}(<native plugin, depends={depends}>)"
    with pytest.raises(AttributeError):
        obj.depends = 1

    class Sub(cls):
        pass

    assert Sub(plugins[name]).depends == depends


def test_config_reaches_create_only(plugins, log):
    settle(log)
    nc.NativeTruncator(plugins["truncator_minimal"], config="a\0b")  # no create: ignored, NUL included
    with pytest.raises(ValueError, match="^nul byte found in provided data at position: 3$"):
        nc.NativeTruncator(plugins["truncator_full"], config='{"a\0')
    with pytest.raises(ValueError, match="^nul byte found in provided data at position: 0$"):
        nc.NativeNoiseModel(plugins["noise_keys"], config="\0")
    assert log() == []
    t = nc.NativeTruncator(plugins["truncator_full"], config='{"rate": "é"}')
    n = nc.NativeNoiseModel(plugins["noise_keys"])
    assert log() == ['create config={"rate": "é"}', "create config=null"]
    del t, n
    gc.collect()
    assert log() == ['destroy state={"rate": "é"}', "destroy state=null"]


def test_keep_term(plugins, log):
    full = nc.NativeTruncator(plugins["truncator_full"], "s")
    minimal = nc.NativeTruncator(plugins["truncator_minimal"])
    log()
    assert full.keep_term(0, [1, 2**64 - 1], 2**32 + 5, 2, -0.5) is True
    assert full.keep_term(1, (7,), 3, 3, 2, layer_index=4, n_layers=9) is False
    assert minimal.keep_term(0, [1, 2], 3, 4, 1.5, 1, 2) is True  # keys not declared: not passed
    assert log() == [
        "keep state=s kind=0 words=1,18446744073709551615 n_words=2 n_units=5 weight=2 mag=-0.5 layer=0/0",
        "keep state=s kind=1 words=7 n_words=1 n_units=3 weight=3 mag=2 layer=4/9",
        "keep state=null kind=0 words=null n_words=0 n_units=3 weight=4 mag=1.5 layer=1/2",
    ]


def test_factor_term(plugins, log):
    keys = nc.NativeNoiseModel(plugins["noise_keys"], "k")
    layer = nc.NativeNoiseModel(plugins["noise_layer"])
    log()
    assert keys.factor_term(1, [3], 2**33, 1) == 0.5
    assert layer.factor_term(0, [9, 9], 4, 3, layer_index=2, n_layers=5) == 3.0
    assert type(layer.factor_term(0, [], 0, 0)) is float
    assert log() == [
        "factor state=k kind=1 words=3 n_words=1 n_units=0 weight=1 layer=0/0",
        "factor state=null kind=0 words=null n_words=0 n_units=4 weight=3 layer=2/5",
        "factor state=null kind=0 words=null n_words=0 n_units=0 weight=0 layer=0/0",
    ]


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((2, [1], 3, 1, 0.5), ValueError, "basis_kind must be 0 (Pauli) or 1 (Majorana), got 2"),
        ((2, "ab", 3, 1, 0.5), TypeError, "argument 'words': "),  # conversions come first
        ((0, [1, -1], 3, 1, 0.5), OverflowError, ""),
        ((0, 5, 3, 1, 0.5), TypeError, "argument 'words': "),
        ((2, [1], -1, 1, 0.5), OverflowError, ""),
        ((0, [1], 3, 2**32, 0.5), OverflowError, "out of range integral type conversion attempted"),
        ((0, [1], 3, 1, "x"), TypeError, "argument 'coeff_magnitude': "),
        ((0, [1], 3, 1, 0.5, -1), OverflowError, ""),
    ],
)
def test_keep_term_refusals(plugins, log, args, error, text):
    t = nc.NativeTruncator(plugins["truncator_full"])
    log()
    with pytest.raises(error) as info:
        t.keep_term(*args)
    assert str(info.value).startswith(text)
    assert log() == []  # the plug-in was not called
    if "coeff_magnitude" not in text:  # the same checks hold for the noise entry, which has no magnitude
        n = nc.NativeNoiseModel(plugins["noise_keys"])
        with pytest.raises(error):
            n.factor_term(*(args[:4] + args[5:]))


def settle(log):
    """Frees objects of earlier tests (kept by tracebacks) so their destroy calls are not logged here."""
    gc.collect()
    log()


def test_last_holder_destroys_and_closes(plugins, log):
    settle(log)
    path = plugins["truncator_full"]
    t = nc.NativeTruncator(path, "x")
    second = nc.NativeTruncator(path, "y")  # its own state
    assert log() == ["create config=x", "create config=y"]
    del t
    gc.collect()
    assert log() == ["destroy state=x"]
    assert mapped(path)  # still held by the second object
    del second
    gc.collect()
    assert log() == ["destroy state=y"]
    assert not mapped(path)

    npath = plugins["noise_weight"]
    n = nc.NativeNoiseModel(npath, "z")
    del n
    gc.collect()
    assert log() == ["create config=z", "destroy state=z"]
    assert not mapped(npath)


def test_plugin_without_create_gets_null_state(plugins, log):
    settle(log)
    path = plugins["truncator_minimal"]
    t = nc.NativeTruncator(path, config="ignored")
    assert t.keep_term(0, [], 1, 0, 1.0)
    del t
    gc.collect()
    assert log() == ["keep state=null kind=0 words=null n_words=0 n_units=1 weight=0 mag=1 layer=0/0"]
    assert not mapped(path)
