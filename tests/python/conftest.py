import os
import shutil
import subprocess
import sys
import types

import pytest

# The sanitizer's stage preloads its runtime into the interpreter.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_addoption(parser):
    parser.addoption("--shard", metavar="I/N", default=None,
                     help="run only the I-th of N shares of the tests (every N-th, from the I-th), for N processes at once")


def pytest_collection_modifyitems(config, items):
    shard = config.getoption("--shard")
    if shard is None:
        return
    i, n = map(int, shard.split("/"))
    # Every N-th test, so the long parametrized families are spread over the processes.
    config.hook.pytest_deselected(items=[t for k, t in enumerate(items) if k % n != i])
    items[:] = [t for k, t in enumerate(items) if k % n == i]


class FakeBar:
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.updates = []
        self.postfixes = []
        self.closed = 0
        FakeBar.instances.append(self)

    def set_postfix(self, postfix, refresh=True):
        assert refresh is False
        self.postfixes.append(dict(postfix))

    def update(self, n):
        self.updates.append(n)

    def close(self):
        self.closed += 1


@pytest.fixture
def fake_tqdm(monkeypatch):
    FakeBar.instances = []
    pkg = types.ModuleType("tqdm")
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = FakeBar
    pkg.auto = auto
    monkeypatch.setitem(sys.modules, "tqdm", pkg)
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    return FakeBar


def build_shared_library(sources, library, *flags):
    """Compiles C sources into a shared library with the system C compiler; skips the test when
    there is none."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the test's libraries")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", *flags, "-o", str(library), *map(str, sources)], check=True)
    return str(library)
