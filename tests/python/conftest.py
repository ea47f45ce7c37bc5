import contextlib
import os
import shutil
import signal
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


def _kill_group(pid):
    # A group keeps its id while any member lives, even once its leader was reaped: the id cannot
    # have been taken by another process while anything is left to kill.
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@contextlib.contextmanager
def start_child(args, **popen):
    """subprocess.Popen for a child that a test talks to, in a session of its own: leaving the
    block kills its whole process group (whatever it forked too) and reaps it, so nothing it
    started outlives the test."""
    with subprocess.Popen(args, start_new_session=True, **popen) as child:
        try:
            yield child
        finally:
            _kill_group(child.pid)


def run_child(args, *, timeout, input=None, capture_output=False, check=False, **popen):
    """subprocess.run for a test's child, started in a session of its own. subprocess.run kills
    only the child on a timeout; here its whole process group goes, before TimeoutExpired is
    raised, and what is left of the group once the child is done goes too: a forked worker
    neither outlives the test nor keeps the child's pipes open."""
    if input is not None:
        popen["stdin"] = subprocess.PIPE
    if capture_output:
        popen.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with start_child(args, **popen) as child:
        stdout, stderr = child.communicate(input, timeout=timeout)
    if check and child.returncode:
        raise subprocess.CalledProcessError(child.returncode, args, output=stdout, stderr=stderr)
    return subprocess.CompletedProcess(args, child.returncode, stdout, stderr)


def build_shared_library(sources, library, *flags):
    """Compiles C sources into a shared library with the system C compiler; skips the test when
    there is none."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the test's libraries")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", *flags, "-o", str(library), *map(str, sources)], check=True)
    return str(library)
