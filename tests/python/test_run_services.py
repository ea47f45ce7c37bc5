import contextlib
import errno
import json
import os
import pathlib
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import types

import pytest

from tarvex import (
    GateNoiseModel,
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    PauliPropagator,
    PauliString,
    PauliSurrogateModel,
    PauliSurrogatePropagator,
    PauliTermSum,
    UniformNoiseModel,
)

from circuits import Circuit, Gate
from conftest import run_child, start_child
from propagation_oracle import as_dict, random_circuit, random_observable
from test_terms_outside_register import CountingNoise  # counts the factors a run resolves before its first gate


def partitions_of_run(tmp_path, **settings):
    log = tmp_path / "run.jsonl"
    obs = PauliTermSum({PauliString(0, 1, 2): 1.0})
    circuit = random_circuit(random.Random(1), 2, n_layers=1, gates_per_layer=2)
    PauliPropagator(logger=Logger(str(log)), **settings).propagate(obs, circuit)
    (phases,) = [e for e in map(json.loads, log.read_text().splitlines()) if e["event"] == "engine_phases"]
    return phases["partitions"]


def test_pool_size_follows_n_threads(tmp_path):
    cpus = len(os.sched_getaffinity(0))
    for n_threads, expected in [(None, cpus), (0, cpus), (1, 1), (3, 3)]:
        assert partitions_of_run(tmp_path, n_threads=n_threads) == expected


def test_the_default_worker_count_follows_the_cpu_mask(tmp_path):
    """A process that may run on one CPU (taskset, a batch scheduler, a container) gets one worker
    by default, whatever the machine has."""
    one_cpu = min(os.sched_getaffinity(0))
    script = f"""
import os, sys
os.sched_setaffinity(0, {{{one_cpu}}})
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import pathlib
from test_run_services import partitions_of_run
print(partitions_of_run(pathlib.Path({str(tmp_path)!r})), partitions_of_run(pathlib.Path({str(tmp_path)!r}), n_threads=3))
"""
    done = run_child([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "1 3\n")


def test_noise_is_read_at_every_run():
    model = UniformNoiseModel(0.0)
    p = PauliPropagator(noise=model, n_threads=2)
    rng = random.Random(5)
    obs, circuit = random_observable(rng, 4, 3), random_circuit(rng, 4, n_layers=2, gates_per_layer=3)
    undamped = as_dict(p.propagate(obs, circuit))
    model.damping = 0.5
    damped = as_dict(p.propagate(obs, circuit))
    assert damped != undamped
    assert damped == as_dict(PauliPropagator(noise=UniformNoiseModel(0.5), n_threads=2).propagate(obs, circuit))


class BrokenBar:
    """A bar whose every call fails: the run must neither notice nor leak the errors."""

    instances = []

    def __init__(self, **kwargs):
        self.calls = []
        BrokenBar.instances.append(self)

    def set_postfix(self, postfix, refresh=True):
        self.calls.append("set_postfix")
        raise RuntimeError("postfix")

    def update(self, n):
        self.calls.append(("update", n))
        raise RuntimeError("update")

    def close(self):
        self.calls.append("close")
        raise RuntimeError("close")


def test_bar_errors_are_discarded(monkeypatch):
    BrokenBar.instances = []
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = BrokenBar
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    rng = random.Random(7)
    obs, circuit = random_observable(rng, 5, 4), random_circuit(rng, 5, n_layers=3, gates_per_layer=4)
    plain = PauliPropagator(n_threads=2).expectation_value(obs, circuit, 0b10110)
    got = PauliPropagator(progress_bar=True, progress_every=5, n_threads=2).expectation_value(obs, circuit, 0b10110)
    assert (got.expectation_value, got.n_terms) == (plain.expectation_value, plain.n_terms)
    (bar,) = BrokenBar.instances
    # The first tick refreshes; its failing set_postfix skips that refresh's update, and those
    # ticks are not handed over again. close passes what is still pending, then closes.
    assert bar.calls[0] == "set_postfix" and bar.calls[-1] == "close"
    assert bar.calls.count("close") == 1
    updates = [c[1] for c in bar.calls if isinstance(c, tuple)]
    assert sum(updates) <= 12 - 5


# --- output paths ---------------------------------------------------------------------------------

# algebra: (numerical class, surrogate class, term sum class, observable, generators inside the
# register, a generator outside it)
ALGEBRAS = {
    "pauli": lambda: (
        PauliPropagator, PauliSurrogatePropagator, PauliTermSum, PauliTermSum({PauliString(0, 0b11, 2): 1.0}),
        [PauliString(0b01, 0, 2), PauliString(0b10, 0b01, 2)], PauliString(0b100, 0, 3),
    ),
    "majorana": lambda: (
        MajoranaPropagator, MajoranaSurrogatePropagator, MajoranaTermSum, MajoranaTermSum({MajoranaMonomial(0b0011, 4): 1.0}),
        [MajoranaMonomial(0b0110, 4), MajoranaMonomial(0b1100, 4)], MajoranaMonomial(0b110000, 6),
    ),
}


class FailingNoise(GateNoiseModel):
    """Fails at the first layer's noise, in the middle of the run."""

    def damping_factor_term(self, *args):
        raise RuntimeError("noise fails")


def start(algebra, entry, gates=None, log=None, filename=None, noise=None, obs=None):
    """Runs `entry` ("propagate", "expectation_value" or "build") with a bar and the given outputs."""
    numerical, surrogate, _, small, inside, _ = ALGEBRAS[algebra]()
    obs = small if obs is None else obs
    circuit = Circuit([[Gate(g, 0.3 + 0.2 * i, param_index=i) for i, g in enumerate(gates or inside)]], 2)
    settings = dict(logger=None if log is None else Logger(str(log)), progress_bar=True, n_threads=2)
    if entry == "build":
        return surrogate(**settings).build(obs, circuit)
    p = numerical(noise=noise, **settings)
    filename = None if filename is None else str(filename)
    if entry == "propagate":
        return p.propagate(obs, circuit, filename=filename)
    return p.expectation_value(obs, circuit, filename=filename)


def terms_of(ts):
    return sorted((t.to_bytes(), c) for t, c in ts.items())


def folder_state(path):
    return {e.name: e.read_bytes() for e in sorted(path.iterdir()) if e.is_file()}


OUTPUT_CASES = [
    (algebra, entry, output)
    for algebra in sorted(ALGEBRAS)
    for entry in ("propagate", "expectation_value", "build")
    for output in ("logger", "filename")
    if (entry, output) != ("build", "filename")
]


@pytest.mark.parametrize("algebra, entry, output", OUTPUT_CASES)
def test_an_unusable_output_path_fails_before_the_run(tmp_path, monkeypatch, fake_tqdm, algebra, entry, output):
    monkeypatch.chdir(tmp_path)  # where a relative name would land
    (tmp_path / "plain").write_bytes(b"a regular file")
    read_only = os.open(tmp_path / "plain", os.O_RDONLY)
    closed = os.dup(read_only)
    os.close(closed)
    paths = [
        (tmp_path / "missing" / "out", errno.ENOENT),
        (tmp_path / "plain" / "out", errno.ENOTDIR),
        ("", errno.ENOENT),
        ("x" * 300, errno.ENAMETOOLONG),
        (tmp_path / ("x" * 300), errno.ENAMETOOLONG),
        (tmp_path, errno.EISDIR),
        ("new/", errno.EISDIR),
        (f"/dev/fd/{read_only}", errno.EBADF),  # a descriptor is written through, never reopened
        (f"/proc/self/fd/{closed}", errno.ENOENT),
    ]
    if os.geteuid() != 0:  # root writes into any folder
        (tmp_path / "locked").mkdir(mode=0o555)
        paths.append((tmp_path / "locked" / "out", errno.EACCES))
    before = folder_state(tmp_path)
    for path, code in paths:
        noise = None if entry == "build" else CountingNoise()
        where = {"log": path} if output == "logger" else {"filename": path}
        with pytest.raises(OSError, match=f"^{re.escape(os.strerror(code))} \\(os error {code}\\)$"):
            start(algebra, entry, noise=noise, **where)
        # Refused before the noise model, the bar or any gate; nothing left behind.
        assert noise is None or noise.calls == 0
        assert fake_tqdm.instances == []
        assert folder_state(tmp_path) == before
        assert not any((tmp_path / d).exists() and list((tmp_path / d).iterdir()) for d in ("missing", "locked"))
    os.close(read_only)

    # A circuit the run cannot take is still reported first.
    gates = [ALGEBRAS[algebra]()[5]]
    with pytest.raises(ValueError, match="^tarvex: gate 0 acts on .* outside the observable's"):
        start(algebra, entry, gates=gates, **{"log" if output == "logger" else "filename": paths[0][0]})


@pytest.mark.parametrize("algebra", sorted(ALGEBRAS))
@pytest.mark.parametrize("entry", ["propagate", "expectation_value"])
def test_a_failed_run_leaves_its_outputs_as_they_were(tmp_path, fake_tqdm, algebra, entry):
    log, terms = tmp_path / "run.jsonl", tmp_path / "terms.bin"
    log.write_bytes(b"an earlier log\n")
    terms.write_bytes(b"earlier terms")
    before = folder_state(tmp_path)
    with pytest.raises(RuntimeError, match="^noise fails$"):
        start(algebra, entry, log=log, filename=terms, noise=FailingNoise())
    assert folder_state(tmp_path) == before

    # The same outputs, once a run succeeds: both replaced, nothing else beside them.
    start(algebra, entry, log=log, filename=terms)
    assert sorted(os.listdir(tmp_path)) == ["run.jsonl", "terms.bin"]
    events = [json.loads(line)["event"] for line in log.read_text().splitlines()]
    assert events == ["gate", "truncation"] * 2 + ["engine_phases"]
    sum_class = ALGEBRAS[algebra]()[2]
    assert terms_of(sum_class.from_file(str(terms))) == terms_of(start(algebra, "propagate"))


# --- output targets ---------------------------------------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
NUMERICAL_ENTRIES = [(algebra, entry) for algebra in sorted(ALGEBRAS) for entry in ("propagate", "expectation_value")]


def child(body, env=None, first="", **popen):
    """Starts `body` in a fresh interpreter that has this module's names, after `first` (code that
    must run before anything is imported), as `start_child` does: use it in a `with` block."""
    script = first + f"import sys\nsys.path.insert(0, {HERE!r})\nfrom test_run_services import *\n" + textwrap.dedent(body)
    env = dict(os.environ if env is None else env, PYTHONDONTWRITEBYTECODE="1")
    return start_child([sys.executable, "-c", script], text=True, env=env, **popen)


def events_of(text):
    return [json.loads(line)["event"] for line in text.splitlines()]


def check_output(algebra, entry, output, data):
    """`data` is what the run wrote as its log or term file."""
    if output == "logger":
        assert events_of(data.decode())[-1] == "engine_phases"
    else:
        copy = tempfile.NamedTemporaryFile(suffix=".bin")
        with copy:
            copy.write(data)
            copy.flush()
            assert terms_of(ALGEBRAS[algebra]()[2].from_file(copy.name)) == terms_of(start(algebra, "propagate"))


class MovingNoise(GateNoiseModel):
    """Changes the working folder from inside the run."""

    def __init__(self, to):
        self.to = to

    def damping_factor_term(self, *args):
        os.chdir(self.to)
        return 1.0


@pytest.mark.parametrize("algebra, entry", NUMERICAL_ENTRIES)
def test_relative_targets_stay_where_the_run_started(tmp_path, monkeypatch, fake_tqdm, algebra, entry):
    first, moved = tmp_path / "first", tmp_path / "moved"
    first.mkdir()
    moved.mkdir()
    (first / "run.jsonl").write_bytes(b"an earlier log\n")  # one target replaced, one created
    monkeypatch.chdir(first)
    start(algebra, entry, log="run.jsonl", filename="terms.bin", noise=MovingNoise(moved))
    assert os.getcwd() == str(moved)
    assert sorted(os.listdir(first)) == ["run.jsonl", "terms.bin"] and os.listdir(moved) == []
    check_output(algebra, entry, "logger", (first / "run.jsonl").read_bytes())
    check_output(algebra, entry, "filename", (first / "terms.bin").read_bytes())


# (log, term file) that are one file, made in the working folder by the set-up
ONE_FILE = {
    "same name": (lambda d: None, "out", "out"),
    "relative and absolute": (lambda d: None, "out", lambda d: d / "out"),
    "through a linked folder": (lambda d: ((d / "sub").mkdir(), os.symlink("sub", d / "via")), "sub/out", "via/out"),
    "link to the log": (lambda d: ((d / "log").write_text("old"), os.symlink("log", d / "link")), "log", "link"),
    "dangling link": (lambda d: os.symlink("new", d / "link"), "link", "new"),
    "hard link": (lambda d: ((d / "log").write_text("old"), os.link(d / "log", d / "hard")), "hard", "log"),
}


@pytest.mark.parametrize("algebra, entry", NUMERICAL_ENTRIES)
def test_a_log_and_term_file_that_are_one_file_are_refused(tmp_path, monkeypatch, fake_tqdm, algebra, entry):
    for case, (setup, log, terms) in ONE_FILE.items():
        folder = tmp_path / case.replace(" ", "_")
        folder.mkdir()
        monkeypatch.chdir(folder)
        setup(folder)
        before = sorted(os.listdir(folder)), folder_state(folder)
        noise = CountingNoise()
        with pytest.raises(ValueError, match="^tarvex: filename and the logger's filename are one file$"):
            start(algebra, entry, log=log, filename=terms(folder) if callable(terms) else terms, noise=noise)
        assert (noise.calls, fake_tqdm.instances) == (0, []), case
        assert (sorted(os.listdir(folder)), folder_state(folder)) == before, case


@pytest.mark.parametrize("algebra, entry, output", OUTPUT_CASES)
def test_a_descriptors_name_is_written_through_it(tmp_path, monkeypatch, fake_tqdm, algebra, entry, output):
    monkeypatch.chdir(tmp_path)
    for name in ("/dev/fd/{}", "/proc/self/fd/{}", "link"):
        fd = os.open("out", os.O_RDWR | os.O_CREAT | os.O_TRUNC)
        try:
            os.write(fd, b"before\n")
            if name == "link":  # to a descriptor whose file is gone
                os.symlink(f"/proc/self/fd/{fd}", "link")
                os.unlink("out")
            start(algebra, entry, **{"log" if output == "logger" else "filename": name.format(fd)})
            os.write(fd, b"after\n")
            data = os.pread(fd, 1 << 20, 0)
        finally:
            os.close(fd)
        # Neither truncated nor replaced: written at the descriptor's position, which moved on.
        assert data.startswith(b"before\n") and data.endswith(b"after\n"), name
        check_output(algebra, entry, output, data[len(b"before\n"):-len(b"after\n")])
        assert os.listdir() == (["link"] if name == "link" else ["out"]), name
        os.unlink(os.listdir()[0])


def test_a_redirected_stdout_keeps_what_the_script_printed(tmp_path):
    out = tmp_path / "job.out"
    with open(out, "w") as f, child("""
            print("before", flush=True)
            start("pauli", "propagate", log="/dev/stdout")
            print("after")
        """, stdout=f, stderr=subprocess.PIPE) as job:
        _, err = job.communicate(timeout=60)
    assert job.returncode == 0, err
    lines = out.read_text().splitlines()
    assert lines[0] == "before" and lines[-1] == "after"
    assert events_of("\n".join(lines[1:-1])) == ["gate", "truncation"] * 2 + ["engine_phases"]


SAVE_CASES = [f"{algebra} {kind}" for algebra in sorted(ALGEBRAS) for kind in ("sum", "model")]


def saved_object(case):
    algebra, kind = case.split()
    return ALGEBRAS[algebra]()[3] if kind == "sum" else start(algebra, "build")


def content(case, saved):
    """What must come back of a saved object, or of its file given by path."""
    algebra, kind = case.split()
    if kind == "sum":
        return terms_of(ALGEBRAS[algebra]()[2].from_file(saved) if isinstance(saved, str) else saved)
    return (PauliSurrogateModel.load(saved) if isinstance(saved, str) else saved).evaluate([0.1, 0.2])


@pytest.mark.parametrize("case", [*SAVE_CASES, *(" ".join(c) for c in OUTPUT_CASES)])
def test_a_dangling_link_gets_its_file_where_it_points(tmp_path, monkeypatch, fake_tqdm, case):
    # links/out -> hop -> ../sub/new: each relative to its link's folder, not the working folder
    monkeypatch.chdir(tmp_path)
    for folder in ("links", "sub"):
        (tmp_path / folder).mkdir()
    os.symlink("hop", "links/out")
    os.symlink("../sub/new", "links/hop")
    if case in SAVE_CASES:
        saved = saved_object(case)
        saved.save("links/out")
        assert content(case, "sub/new") == content(case, saved)
    else:
        algebra, entry, output = case.split()
        start(algebra, entry, **{"log" if output == "logger" else "filename": "links/out"})
        check_output(algebra, entry, output, (tmp_path / "sub" / "new").read_bytes())
    assert [os.path.islink(f"links/{n}") for n in ("out", "hop")] == [True, True]
    assert os.listdir("sub") == ["new"]


def big_observable(algebra):
    """A term file far larger than the log of a two-gate run, and written out whole as it ends."""
    rng = random.Random(3)
    if algebra == "pauli":
        return PauliTermSum({PauliString(rng.getrandbits(12), rng.getrandbits(12), 12): rng.uniform(-1, 1) for _ in range(1000)})
    return MajoranaTermSum({MajoranaMonomial(rng.getrandbits(16), 16): rng.uniform(-1, 1) for _ in range(1000)})


@pytest.mark.parametrize("algebra, entry", NUMERICAL_ENTRIES)
def test_a_term_file_that_cannot_be_written_leaves_the_log_as_it_was(tmp_path, fake_tqdm, algebra, entry):
    log, terms = tmp_path / "run.jsonl", tmp_path / "terms.bin"
    start(algebra, entry, log=log, filename=terms, obs=big_observable(algebra))
    sizes = log.stat().st_size, terms.stat().st_size
    assert 2 * sizes[0] < sizes[1]
    log.write_bytes(b"an earlier log\n")
    terms.write_bytes(b"earlier terms")
    before = folder_state(tmp_path)
    # A file size limit between the two sizes: the log can be written, the term file cannot.
    with child(f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        obs = big_observable({algebra!r})
        resource.setrlimit(resource.RLIMIT_FSIZE, ({sum(sizes) // 2}, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            start({algebra!r}, {entry!r}, log={str(log)!r}, filename={str(terms)!r}, obs=obs)
        except OSError as e:
            print(e)
    """, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as job:
        out, err = job.communicate(timeout=60)
    assert out == "File too large (os error 27)\n", err
    assert folder_state(tmp_path) == before and sorted(os.listdir(tmp_path)) == ["run.jsonl", "terms.bin"]


# what a child does before it is ready, and the call that then waits on a FIFO at `path`: in its
# open (no reader) or in its writes (a reader that reads nothing)
FIFO_CASES = {
    **{case: (f"saved = saved_object({case!r})", "saved.save(path)") for case in SAVE_CASES},
    "log of a numerical run": ("", 'start("pauli", "propagate", log=path)'),
    "term file of a numerical run": ("", 'start("majorana", "expectation_value", filename=path)'),
    "log of a build": ("", 'start("majorana", "build", log=path)'),
    "save into a full pipe": (
        "reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK); "
        "saved = PauliTermSum({PauliString(i, i * 7919, 64): 1.0 / (i + 1) for i in range(1, 40000)})",
        "saved.save(path)",
    ),
}


def test_ctrl_c_ends_a_save_or_run_that_waits_on_a_fifo(tmp_path):
    jobs = {}
    with contextlib.ExitStack() as started:
        for i, (case, (setup, call)) in enumerate(FIFO_CASES.items()):
            path = tmp_path / f"fifo{i}"
            os.mkfifo(path)
            jobs[case] = started.enter_context(child(f"""
                import signal
                signal.signal(signal.SIGINT, signal.default_int_handler)
                path = {str(path)!r}
                {setup}
                print("ready", flush=True)
                try:
                    {call}
                except KeyboardInterrupt:
                    print("KeyboardInterrupt")
            """, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        for job in jobs.values():
            assert job.stdout.readline() == "ready\n"
        time.sleep(0.5)  # each child is now inside its open
        for job in jobs.values():
            job.send_signal(signal.SIGINT)
        for case, job in jobs.items():
            out, err = job.communicate(timeout=30)
            assert (out, job.returncode) == ("KeyboardInterrupt\n", 0), (case, err)
    assert all(stat.S_ISFIFO(os.lstat(p).st_mode) for p in tmp_path.iterdir())
    assert len(os.listdir(tmp_path)) == len(FIFO_CASES)


TARGET_CASES = [*SAVE_CASES, *(" ".join(c) for c in OUTPUT_CASES)]


def write_target(case, path, noise=None):
    """Writes what `case` names (a save, or a run's log or term file) to path."""
    if case in SAVE_CASES:
        saved_object(case).save(str(path))
    else:
        algebra, entry, output = case.split()
        noise = None if entry == "build" else noise
        start(algebra, entry, noise=noise, **{"log" if output == "logger" else "filename": path})


def check_target(case, path):
    """The file at path holds what `case` writes."""
    if case in SAVE_CASES:
        assert content(case, str(path)) == content(case, saved_object(case))
    else:
        check_output(*case.split(), open(path, "rb").read())


# Names whose temporary would pass NAME_MAX (255 bytes) if it were the name plus 14 bytes; the
# last is of two-byte characters, cut between characters.
LONG_NAMES = ["a" * 242, "b" * 255, "\u00e9" * 127 + "c"]


@pytest.mark.parametrize("case", TARGET_CASES)
def test_existing_files_with_the_longest_names_are_replaced(tmp_path, fake_tqdm, case):
    for name in LONG_NAMES:
        assert len(name.encode()) <= 255
        (tmp_path / name).write_bytes(b"old")
        write_target(case, tmp_path / name)
        check_target(case, tmp_path / name)
        assert os.listdir(tmp_path) == [name]
        os.unlink(tmp_path / name)


@pytest.mark.parametrize("algebra, entry", NUMERICAL_ENTRIES)
def test_a_log_and_term_file_with_the_longest_names_are_replaced_together(tmp_path, fake_tqdm, algebra, entry):
    log, terms = tmp_path / LONG_NAMES[1], tmp_path / LONG_NAMES[2]
    log.write_bytes(b"an earlier log\n")
    terms.write_bytes(b"earlier terms")
    start(algebra, entry, log=log, filename=terms)
    check_output(algebra, entry, "logger", log.read_bytes())
    check_output(algebra, entry, "filename", terms.read_bytes())
    assert sorted(os.listdir(tmp_path)) == sorted(LONG_NAMES[1:])


NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make files of other users and drop to one")


@pytest.fixture
def shared_tmp():
    """A fresh folder that another user can reach (pytest's own are private to root)."""
    base = tempfile.mkdtemp()
    os.chmod(base, 0o755)
    if any(not os.stat(p).st_mode & stat.S_IXOTH for p in (os.path.dirname(base), base)):
        pytest.skip("no folder that other users can reach")
    yield base
    for folder, _, _ in os.walk(base):
        os.chmod(folder, 0o755)
    shutil.rmtree(base)


# A child's progress bars: the fixture's stand-in for tqdm, which prints nothing.
FAKE_TQDM = """
from conftest import FakeBar
tqdm = types.ModuleType("tqdm")
tqdm.auto = types.ModuleType("tqdm.auto")
tqdm.auto.tqdm = FakeBar
sys.modules.update({"tqdm": tqdm, "tqdm.auto": tqdm.auto})
"""


def as_nobody(body):
    """Runs `body` like `child`, as user and group 65534 without capabilities, and returns what it
    printed. The modules it needs are imported before the drop: the interpreter's own files may be
    private to root."""
    drop = FAKE_TQDM + textwrap.dedent("""
        import traceback
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    """)
    with child(drop + textwrap.dedent(body), stdout=subprocess.PIPE, stderr=subprocess.PIPE) as job:
        out, err = job.communicate(timeout=120)
    assert job.returncode == 0, err
    return out


# An existing file that its folder will not let be replaced: (folder mode, file mode, file owner)
LOCKED_LAYOUTS = {
    "read-only folder": (0o555, 0o666, 0),
    "sticky folder, another user's file": (0o1777, 0o666, 12345),
    "read-only folder, read-only file": (0o555, 0o444, 0),
}


@needs_root
@pytest.mark.parametrize("case", TARGET_CASES)
def test_a_file_its_folder_will_not_let_be_replaced_is_written_in_place(shared_tmp, case):
    before = {}
    for i, (layout, (folder_mode, file_mode, owner)) in enumerate(LOCKED_LAYOUTS.items()):
        folder, out = os.path.join(shared_tmp, str(i)), os.path.join(shared_tmp, str(i), "out")
        os.mkdir(folder)
        with open(out, "wb") as f:
            f.write(b"old")
        os.link(out, os.path.join(shared_tmp, f"link{i}"))
        os.chown(out, owner, owner)
        os.chmod(out, file_mode)
        os.chmod(folder, folder_mode)
        before[layout] = os.stat(out)
    numerical = case.split()[1:2] in (["propagate"], ["expectation_value"])
    report = json.loads(as_nobody(f"""
        import json
        report = {{}}
        for i, layout in enumerate({list(LOCKED_LAYOUTS)!r}):
            path = os.path.join({shared_tmp!r}, str(i), "out")
            if {numerical!r}:  # a failing run leaves the file whole
                try:
                    write_target({case!r}, path, noise=FailingNoise())
                except (RuntimeError, OSError) as e:
                    report[layout + " failing"] = [str(e), open(path, "rb").read().decode()]
            noise = CountingNoise()
            try:
                write_target({case!r}, path, noise=noise)
                report[layout] = ["written", noise.calls > 0]
            except OSError as e:
                report[layout] = [str(e), noise.calls > 0]
        print(json.dumps(report))
    """))
    for i, (layout, (folder_mode, file_mode, owner)) in enumerate(LOCKED_LAYOUTS.items()):
        out = os.path.join(shared_tmp, str(i), "out")
        after = os.stat(out)
        if numerical:
            failing = ["noise fails", "old"] if file_mode == 0o666 else ["Permission denied (os error 13)", "old"]
            assert report[layout + " failing"] == failing, layout
        if file_mode == 0o666:
            assert report[layout][0] == "written", layout
            check_target(case, out)
            assert open(os.path.join(shared_tmp, f"link{i}"), "rb").read() == open(out, "rb").read()
        else:  # neither replaced nor written: refused before the first gate
            assert report[layout] == ["Permission denied (os error 13)", False], layout
            assert open(out, "rb").read() == b"old"
        kept = ("st_ino", "st_uid", "st_gid", "st_mode", "st_nlink")
        assert [getattr(after, k) for k in kept] == [getattr(before[layout], k) for k in kept], layout
        assert os.listdir(os.path.dirname(out)) == ["out"], layout


class LockingNoise(GateNoiseModel):
    """Takes away the right to add files to a folder from inside the run."""

    def __init__(self, folder):
        self.folder = folder

    def damping_factor_term(self, *args):
        os.chmod(self.folder, 0o500)
        return 1.0


@needs_root
@pytest.mark.parametrize("algebra, entry", NUMERICAL_ENTRIES)
def test_a_term_file_that_cannot_be_put_in_place_puts_the_log_back(shared_tmp, algebra, entry):
    logs, terms = os.path.join(shared_tmp, "logs"), os.path.join(shared_tmp, "terms")
    for folder in (logs, terms):
        os.mkdir(folder)
        os.chown(folder, NOBODY, NOBODY)
    with open(os.path.join(logs, "old.jsonl"), "wb") as f:
        f.write(b"an earlier log\n")
    with open(os.path.join(terms, "terms.bin"), "wb") as f:
        f.write(b"earlier terms")
    for path in (os.path.join(logs, "old.jsonl"), os.path.join(terms, "terms.bin")):
        os.chown(path, NOBODY, NOBODY)
    inode = os.stat(os.path.join(logs, "old.jsonl")).st_ino
    before = folder_state(pathlib.Path(logs)), folder_state(pathlib.Path(terms))
    # The log replaces an old file, then creates a new one; the term file's folder refuses both.
    out = as_nobody(f"""
        for log in ("old.jsonl", "new.jsonl"):
            os.chmod({terms!r}, 0o700)
            try:
                start({algebra!r}, {entry!r}, log=os.path.join({logs!r}, log),
                      filename=os.path.join({terms!r}, "terms.bin"), noise=LockingNoise({terms!r}))
            except OSError as e:
                print(e)
    """)
    assert out == "Permission denied (os error 13)\n" * 2
    assert (folder_state(pathlib.Path(logs)), folder_state(pathlib.Path(terms))) == before
    assert os.stat(os.path.join(logs, "old.jsonl")).st_ino == inode
    assert sorted(os.listdir(logs)) == ["old.jsonl"] and os.listdir(terms) == ["terms.bin"]


# A child's own mount namespace, made before the interpreter starts a thread (the namespace of a
# process that has threads would be this thread's alone), with private propagation: no mount it
# makes reaches the host, and every one ends with it. bind(source, target) mounts a file there.
MOUNT_NAMESPACE = """
import ctypes, os
os.unshare(os.CLONE_NEWNS)
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 1, 32, 4096, 16384, 1 << 18
def _mount(source, target, flags):
    if _libc.mount(source and os.fsencode(source), os.fsencode(target), None, flags, None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), target)
_mount(None, "/", MS_REC | MS_PRIVATE)
def bind(source, target, read_only=False):
    _mount(source, target, MS_BIND)
    if read_only:
        _mount(None, target, MS_REMOUNT | MS_BIND | MS_RDONLY)
"""


@pytest.fixture(scope="module")
def can_mount(tmp_path_factory):
    """Skips unless a child can bind-mount a file in a mount namespace of its own."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount files")
    folder = tmp_path_factory.mktemp("probe")
    for name in ("source", "target"):
        (folder / name).write_bytes(b"")
    probe = MOUNT_NAMESPACE + f"bind({str(folder / 'source')!r}, {str(folder / 'target')!r})\n"
    done = run_child([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        why = done.stderr.strip().splitlines() or [f"exit status {done.returncode}"]
        pytest.skip(f"mounting is not permitted here: {why[-1]}")


def in_mount_namespace(body):
    """Runs `body` like `child` in a mount namespace of its own (with the fixture's stand-in for
    tqdm) and returns what it printed."""
    with child(FAKE_TQDM + textwrap.dedent(body), first=MOUNT_NAMESPACE, stdout=subprocess.PIPE,
               stderr=subprocess.PIPE) as job:
        out, err = job.communicate(timeout=120)
    assert job.returncode == 0, err
    return out


# what writes a mounted target: a save, a build's log, or a numerical run's log and term file together
MOUNT_CASES = [*SAVE_CASES, *(f"{a} {e} both" for a, e in NUMERICAL_ENTRIES), *(f"{a} build logger" for a in sorted(ALGEBRAS))]


def names_of(i, case):
    """The file names case number i writes in a folder."""
    return [f"{i}.log", f"{i}.bin"] if case.endswith(" both") else [str(i)]


def write_targets(case, paths, noise=None, saved=None):
    """Writes what `case` names (see MOUNT_CASES) to paths, its outputs' paths in order; a save
    saves `saved` when given."""
    if case.endswith(" both"):
        algebra, entry, _ = case.split()
        start(algebra, entry, log=paths[0], filename=paths[1], noise=noise)
    elif case in SAVE_CASES and saved is not None:
        saved.save(paths[0])
    else:
        write_target(case, paths[0], noise=noise)


def mount_layout(tmp_path):
    """A host folder and a job folder, each with a file per output of every case: the host's hold
    b"old" and get mounted on the job's, which hold b"under the mount"."""
    host, job = tmp_path / "host", tmp_path / "job"
    host.mkdir()
    job.mkdir()
    for i, case in enumerate(MOUNT_CASES):
        for name in names_of(i, case):
            (host / name).write_bytes(b"old")
            (job / name).write_bytes(b"under the mount")
    return host, job


def test_a_bind_mounted_target_is_written_in_place(tmp_path, can_mount):
    """A file bind-mounted into a job's sandbox cannot be renamed over (EBUSY): it is written in
    place, the host's file keeping its inode; a failing run leaves it whole."""
    host, job = mount_layout(tmp_path)
    before = {name: os.stat(host / name) for name in os.listdir(host)}
    job_before = folder_state(job)
    report = json.loads(in_mount_namespace(f"""
        import json
        report = {{}}
        for i, case in enumerate(MOUNT_CASES):
            paths = [os.path.join({str(job)!r}, name) for name in names_of(i, case)]
            for name, path in zip(names_of(i, case), paths):
                bind(os.path.join({str(host)!r}, name), path)
            if case.endswith(" both"):
                try:
                    write_targets(case, paths, noise=FailingNoise())
                except RuntimeError as e:
                    report[case + " failing"] = [str(e), *(open(p, "rb").read().decode() for p in paths)]
            try:
                write_targets(case, paths)
                report[case] = "written"
            except OSError as e:
                report[case] = str(e)
        print(json.dumps(report))
    """))
    assert {case: report[case] for case in MOUNT_CASES} == dict.fromkeys(MOUNT_CASES, "written")
    for i, case in enumerate(MOUNT_CASES):
        if case.endswith(" both"):
            assert report[case + " failing"] == ["noise fails", "old", "old"], case
            algebra, entry, _ = case.split()
            check_output(algebra, entry, "logger", (host / f"{i}.log").read_bytes())
            check_output(algebra, entry, "filename", (host / f"{i}.bin").read_bytes())
        else:
            check_target(case, host / str(i))
        for name in names_of(i, case):
            after = os.stat(host / name)
            assert (after.st_dev, after.st_ino) == (before[name].st_dev, before[name].st_ino), case
    # Nothing was renamed or left beside either file.
    assert sorted(os.listdir(host)) == sorted(before)
    assert folder_state(job) == job_before and sorted(os.listdir(job)) == sorted(job_before)


def test_a_read_only_bind_mount_fails_before_the_work(tmp_path, can_mount):
    """A target on a read-only mount raises its OSError before the first gate, the file and the
    run's other output untouched."""
    host, job = mount_layout(tmp_path)
    before = {name: os.stat(host / name) for name in os.listdir(host)}
    host_before, job_before = folder_state(host), folder_state(job)
    report = json.loads(in_mount_namespace(f"""
        import json
        report = {{}}
        for i, case in enumerate(MOUNT_CASES):
            paths = [os.path.join({str(job)!r}, name) for name in names_of(i, case)]
            # A run's log is an ordinary file beside its read-only term file.
            bind(os.path.join({str(host)!r}, names_of(i, case)[-1]), paths[-1], read_only=True)
            saved = saved_object(case) if case in SAVE_CASES else None  # a model's build is no part of it
            noise = CountingNoise()
            FakeBar.instances = []
            try:
                write_targets(case, paths, noise=noise, saved=saved)
                report[case] = "written"
            except OSError as e:
                report[case] = [str(e), noise.calls, len(FakeBar.instances)]
        print(json.dumps(report))
    """))
    assert report == dict.fromkeys(MOUNT_CASES, ["Read-only file system (os error 30)", 0, 0])
    assert folder_state(host) == host_before and folder_state(job) == job_before
    assert sorted(os.listdir(host)) == sorted(host_before) and sorted(os.listdir(job)) == sorted(job_before)
    for name, st in before.items():
        after = os.stat(host / name)
        assert (after.st_ino, after.st_mtime_ns) == (st.st_ino, st.st_mtime_ns), name


STDOUT_CASES = [("pauli", "propagate", "logger"), ("majorana", "build", "logger"), ("majorana", "expectation_value", "filename")]


@pytest.mark.parametrize("algebra, entry, output", STDOUT_CASES)
def test_what_a_script_printed_comes_before_its_output_on_stdout(tmp_path, algebra, entry, output):
    # `python job.py > job.out`: stdout is block-buffered, and nothing flushes it before the run.
    where = "log" if output == "logger" else "filename"
    buffered = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    out = tmp_path / "job.out"
    with open(out, "wb") as f, child(FAKE_TQDM + textwrap.dedent(f"""
            print("before")
            start({algebra!r}, {entry!r}, {where}="/dev/stdout")
            print("after")
            # A stream whose flush fails is passed by.
            class Broken:
                def write(self, s):
                    return len(s)
                def flush(self):
                    raise OSError("broken")
            sys.stdout.flush()
            sys.stdout = Broken()
            start({algebra!r}, {entry!r}, {where}="/dev/stdout")
            # Ctrl-C during the flush is not lost with it.
            def interrupted():
                raise KeyboardInterrupt
            Broken.flush = lambda self: interrupted()
            os.write(1, b"third\\n")
            try:
                start({algebra!r}, {entry!r}, {where}="/dev/stdout")
                for _ in range(100):
                    pass
            except KeyboardInterrupt:
                print("interrupted", file=sys.stderr)
            sys.stdout = sys.__stdout__
        """), env=buffered, stdout=f, stderr=subprocess.PIPE) as job:
        _, err = job.communicate(timeout=60)
    assert (job.returncode, err) == (0, "interrupted\n")
    data = out.read_bytes()
    assert data.startswith(b"before\n"), data[:40]
    first, rest = data[len(b"before\n"):].split(b"after\n")
    second, third = rest.split(b"third\n")
    check_output(algebra, entry, output, first)
    check_output(algebra, entry, output, second)
    check_output(algebra, entry, output, third)
