import sys
import types

import pytest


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
