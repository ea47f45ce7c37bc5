import gzip
import os
import pathlib
import random
import struct
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

from tarvex._native_core import (
    MajoranaMonomial,
    MajoranaTermStreamer,
    MajoranaTermSum,
    PauliString,
    PauliTermStreamer,
    PauliTermSum,
)

from conftest import SANITIZED, run_child, start_child
from hostile_files import ZEROS_16M, gzip_pieces, run_capped

HEADER = bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF])


def content(records, n_units, key_len=None):
    """The decompressed layout written out independently: u64 count, key_len, n_units, records."""
    nb = (n_units + 7) // 8
    if key_len is None:
        key_len = 2 * nb if records else 0
    out = struct.pack("<QQQ", len(records), key_len, n_units if records else 0)
    for x, z, c in records:
        out += x.to_bytes(nb, "little") + z.to_bytes(nb, "little") + struct.pack("<d", c)
    return out


def records_of(data):
    count, key_len, n_units = struct.unpack_from("<QQQ", data)
    size = key_len + 8
    return n_units, key_len, sorted(data[24 + i * size : 24 + (i + 1) * size] for i in range(count))


def write_python_gzip(path, data):
    # Python's own writer: file name in the header, a modification time, another OS byte.
    with gzip.GzipFile(filename=str(path), mode="wb", mtime=1234567890) as f:
        f.write(data)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_saved_file_layout_read_by_python_gzip(tmp_path, dtype):
    terms = {(0b101, 0b011): 0.1, (0, 0): -2.5, (0b1000000001, 0): 1e-300}
    ts = PauliTermSum({PauliString(x, z, 10): c for (x, z), c in terms.items()}, dtype=dtype)
    path = tmp_path / "t.bin"
    ts.save(str(path))
    raw = path.read_bytes()
    assert raw[:10] == HEADER
    widened = {k: float(np.float32(c)) if dtype == "float32" else c for k, c in terms.items()}
    expected = content([(x, z, c) for (x, z), c in widened.items()], 10)
    assert records_of(gzip.decompress(raw)) == records_of(expected)
    assert len(gzip.decompress(raw)) == 24 + 3 * (4 + 8)

    loaded = PauliTermSum.from_file(str(path))
    assert loaded.dtype == "float64"
    assert {(s.x, s.z, s.n_qubits): c for s, c in loaded.items()} == {(x, z, 10): c for (x, z), c in widened.items()}
    ts.save(str(path))
    assert path.read_bytes() == raw


def test_empty_and_small_files(tmp_path):
    path = tmp_path / "e.bin"
    PauliTermSum(dtype="float32").save(str(path))
    assert gzip.decompress(path.read_bytes()) == bytes(24)
    loaded = PauliTermSum.from_file(str(path))
    assert len(loaded) == 0 and loaded.dtype == "float64"
    with pytest.raises(StopIteration):
        next(PauliTermStreamer.from_file(str(path)))

    PauliTermSum({PauliString(0b100, 0b001, 3): 1.0}).save(str(path))
    data = gzip.decompress(path.read_bytes())
    assert struct.unpack_from("<QQQ", data) == (1, 2, 3) and len(data) == 24 + 10


def test_foreign_gzip_duplicates_and_streaming(tmp_path):
    path = tmp_path / "dup.gz"
    write_python_gzip(path, content([(3, 1, 1.5), (2, 0, 0.25), (3, 1, -4.0)], 5) + b"trailing bytes")
    assert path.read_bytes()[:10] != HEADER

    loaded = PauliTermSum.from_file(str(path))
    assert {(s.x, s.z): c for s, c in loaded.items()} == {(3, 1): -4.0, (2, 0): 0.25}

    st = PauliTermStreamer.from_file(path=str(path))
    assert iter(st) is st
    got = [(s.x, s.z, s.n_qubits, c) for s, c in st]
    assert got == [(3, 1, 5, 1.5), (2, 0, 5, 0.25), (3, 1, 5, -4.0)]
    with pytest.raises(StopIteration):
        next(st)

    ts = PauliTermSum()
    ts.merge_from_file(PauliTermStreamer.from_file(str(path)))
    assert {(s.x, s.z, s.n_qubits): c for s, c in ts.items()} == {(3, 1, 5): -2.5, (2, 0, 5): 0.25}


def test_merge_into_float32_rounds_each_record(tmp_path):
    path = tmp_path / "f.gz"
    values = [0.1, 0.2, 1e-9, 1.0 + 2**-40]
    write_python_gzip(path, content([(1, 0, v) for v in values], 1))
    ts = PauliTermSum({PauliString(1, 0, 1): 0.3}, dtype="float32")
    st = PauliTermStreamer.from_file(str(path))
    ts.merge_from_file(streamer=st)
    acc = np.float32(0.3)
    for v in values:
        acc = np.float32(np.float32(v) + acc)
    assert ts[PauliString(1, 0, 1)] == float(acc)
    # The streamer is drained: merging it again adds nothing.
    with pytest.raises(StopIteration):
        next(st)
    ts.merge_from_file(st)
    assert ts[PauliString(1, 0, 1)] == float(acc)


def test_count_beyond_records(tmp_path):
    path = tmp_path / "short.gz"
    data = content([(1, 0, 1.0), (2, 0, 2.0), (3, 0, 3.0)], 4)
    data = struct.pack("<Q", 4) + data[8:]  # four counted, three present
    write_python_gzip(path, data)
    with pytest.raises(OSError) as e:
        PauliTermSum.from_file(str(path))
    assert e.value.args == ("failed to fill whole buffer",) and e.value.errno is None

    ts = PauliTermSum()
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        ts.merge_from_file(PauliTermStreamer.from_file(str(path)))
    assert len(ts) == 3

    st = PauliTermStreamer.from_file(str(path))
    assert [c for _, c in (next(st), next(st), next(st))] == [1.0, 2.0, 3.0]
    for _ in range(2):  # a failed streamer keeps failing
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            next(st)


def test_unreadable_files(tmp_path):
    path = tmp_path / "bad.gz"
    cases = [
        (b"", "failed to fill whole buffer"),
        (b"not a gzip file at all", "invalid gzip header"),
        (gzip.compress(content([(1, 0, 1.0)], 8))[:-8] + b"\0" * 8, "corrupt gzip stream does not have a matching checksum"),
        (HEADER + b"\xff" * 20, "corrupt deflate stream"),
        # A key shorter than the header's qubit count needs.
        (gzip.compress(content([(1, 0, 1.0)], 16, key_len=3)), "range end index 4 out of range for slice of length 3"),
    ]
    for raw, text in cases:
        path.write_bytes(raw)
        with pytest.raises(OSError) as e:
            PauliTermSum.from_file(str(path))
        assert e.value.args == (text,)
        with pytest.raises(OSError) as e:
            list(PauliTermStreamer.from_file(str(path)))
        assert e.value.args == (text,)


def raw_file(n_units, key_len, records):
    """Writes a term file of (key as an int of key_len little-endian bytes, coefficient) records."""
    def write(path):
        data = struct.pack("<QQQ", len(records), key_len, n_units)
        for key, c in records:
            data += key.to_bytes(key_len, "little") + struct.pack("<d", c)
        pathlib.Path(path).write_bytes(gzip.compress(data))
    return write


def saved(ts):
    return lambda path: ts.save(path)


def outside(index, noun, unit, n):
    return f"term file record {index} acts on {noun} {unit} outside the file's register of {n} {noun}s"


P, M = PauliString, MajoranaMonomial
ALGEBRAS = {"pauli": (PauliTermSum, PauliTermStreamer), "majorana": (MajoranaTermSum, MajoranaTermStreamer)}

# (algebra read as, file writer, the records before the refused one (all of them for a file that
# loads), the OSError text or None). A Pauli key is x then z, ceil(n / 8) bytes each; a Majorana
# key is read whole as the mode mask.
REGISTER_CASES = {
    "pauli-x-bit-high": ("pauli", raw_file(4, 2, [(0b11 | 0b1 << 8, 1.0), (1 << 4, 2.0)]), [(P(0b11, 0b1, 4), 1.0)],
                         outside(1, "qubit", 4, 4)),
    # The lowest unit outside, whichever plane holds it.
    "pauli-z-bit-high": ("pauli", raw_file(10, 4, [(1, 1.0), (1 << 13 | 1 << 11 << 16, 2.0)]), [(P(1, 0, 10), 1.0)],
                         outside(1, "qubit", 11, 10)),
    "pauli-second-word": ("pauli", raw_file(70, 18, [(1 << 69, 1.0), (1 << 71, 2.0)]), [(P(1 << 69, 0, 70), 1.0)],
                          outside(1, "qubit", 71, 70)),
    # Key bytes past x and z are not part of the string.
    "pauli-longer-key": ("pauli", raw_file(8, 5, [(0x01 | 0x02 << 8 | 0xFFFFFF << 16, 1.0)]), [(P(1, 2, 8), 1.0)],
                         None),
    "pauli-file-as-majorana": ("majorana", saved(PauliTermSum({P(0, 0, 4): 2.0, P(0b11, 0b1, 4): 1.5})),
                               [(M(0, 4), 2.0)], outside(1, "mode", 8, 4)),
    "majorana-mode-high": ("majorana", raw_file(6, 1, [(0b11, 1.0), (1 << 7 | 1 << 6 | 1, 2.0)]), [(M(0b11, 6), 1.0)],
                           outside(1, "mode", 6, 6)),
    "majorana-longer-key": ("majorana", raw_file(8, 16, [(0b1, 1.0), (1 << 70, 2.0)]), [(M(1, 8), 1.0)],
                            outside(1, "mode", 70, 8)),
    "majorana-zero-padded-key": ("majorana", raw_file(8, 3, [(0b101, 1.0)]), [(M(0b101, 8), 1.0)], None),
}


def load_whole(sum_cls, streamer_cls, path):
    try:
        return sum_cls.from_file(path).items(), None
    except OSError as e:
        return [], e.args[0]


def stream(sum_cls, streamer_cls, path):
    st = streamer_cls.from_file(path)
    got = []
    while True:
        try:
            got.append(next(st))
        except StopIteration:
            return got, None
        except OSError as e:
            with pytest.raises(OSError) as again:  # a failed streamer keeps failing
                next(st)
            assert again.value.args == e.args
            return got, e.args[0]


def merge_stream(sum_cls, streamer_cls, path):
    ts = sum_cls()
    try:
        ts.merge_from_file(streamer_cls.from_file(path))
    except OSError as e:
        return ts.items(), e.args[0]
    return ts.items(), None


@pytest.mark.parametrize("read", [load_whole, stream, merge_stream])
@pytest.mark.parametrize("case", REGISTER_CASES)
def test_records_outside_the_register_are_refused(tmp_path, case, read):
    algebra, write, before, text = REGISTER_CASES[case]
    path = str(tmp_path / "t.bin")
    write(path)
    records, error = read(*ALGEBRAS[algebra], path)
    assert error == text
    # A whole load makes no sum; streaming and merging keep the records before the refused one.
    assert records == ([] if read is load_whole and text else before)


def test_file_errors_and_arguments(tmp_path):
    ts = PauliTermSum({PauliString(1, 0, 2): 1.0})
    with pytest.raises(OSError) as e:
        ts.save(str(tmp_path / "missing" / "t.bin"))
    assert e.value.args == ("No such file or directory (os error 2)",)
    with pytest.raises(OSError) as e:
        PauliTermSum.from_file(str(tmp_path / "nothing.bin"))
    assert e.value.args == ("No such file or directory (os error 2)",)
    for bad in (pathlib.Path(tmp_path / "p.bin"), b"p.bin"):
        for call in (ts.save, PauliTermSum.from_file, PauliTermStreamer.from_file):
            with pytest.raises(TypeError, match="^argument 'path': "):
                call(bad)
    with pytest.raises(TypeError, match="^argument 'streamer': 'int' object cannot be cast as 'PauliTermStreamer'$"):
        ts.merge_from_file(3)
    with pytest.raises(TypeError):
        PauliTermStreamer()
    with pytest.raises(TypeError):
        type("Sub", (PauliTermStreamer,), {})


def test_merge_refuses_strings_wider_than_the_store(tmp_path):
    path = tmp_path / "wide.gz"
    write_python_gzip(path, content([(1, 0, 1.0), (1 << 70, 0, 2.0), (2, 0, 3.0)], 80))
    ts = PauliTermSum({PauliString(1, 0, 3): 1.0})
    st = PauliTermStreamer.from_file(str(path))
    with pytest.raises(ValueError):
        ts.merge_from_file(st)
    assert ts[PauliString(1, 0, 3)] == 2.0 and len(ts) == 1
    s, c = next(st)  # the streamer moved past the refused record
    assert (s.x, c) == (2, 3.0)


def run_script(code):
    return run_child([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_hostile_headers_fail_without_large_allocations(tmp_path):
    # Registers and keys wider than any term sum holds (2^31 units, keys of 2^29 bytes) are
    # refused from the header, before any key byte is read: the Majorana file really holds its
    # 512 MiB key (as 0.5 MB of gzip), which a reader used to take in whole.
    wide = "term file register of {} units exceeds the largest a term sum holds (2147483648)"
    cases = [
        ("pauli", gzip.compress(struct.pack("<QQQ", 2**62, 2, 8) + bytes(1000)), "failed to fill whole buffer"),
        ("pauli", gzip.compress(struct.pack("<QQQ", 1, 2**62, 8) + bytes(1000)),
         "term file key length of 4611686018427387904 bytes exceeds the largest a term sum holds (536870912)"),
        ("pauli", gzip.compress(struct.pack("<QQQ", 2**64 - 1, 2**64 - 1, 2**64 - 1)), wide.format(2**64 - 1)),
        ("pauli", gzip.compress(struct.pack("<QQQ", 1, 2**28, 2**31 + 1)), wide.format(2**31 + 1)),
        ("majorana", gzip_pieces([(struct.pack("<QQQ", 1, 2**29, 2**32), 1), (ZEROS_16M, 32), (bytes(8), 1)]),
         wide.format(2**32)),
    ]
    files = []
    for i, (alg, raw, text) in enumerate(cases):
        path = tmp_path / f"h{i}.gz"
        path.write_bytes(raw)
        files.append((alg, str(path)))
    result = run_capped(
        f"""
        from tarvex._native_core import MajoranaTermStreamer, MajoranaTermSum, PauliTermStreamer, PauliTermSum
        classes = {{"pauli": (PauliTermSum, PauliTermStreamer), "majorana": (MajoranaTermSum, MajoranaTermStreamer)}}
        for alg, path in {files!r}:
            sum_cls, streamer_cls = classes[alg]
            for read in (sum_cls.from_file, lambda p: list(streamer_cls.from_file(p)),
                         lambda p: sum_cls().merge_from_file(streamer_cls.from_file(p))):
                try:
                    read(path)
                except OSError as e:
                    print(type(e).__name__, e.args)
                else:
                    print("read")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"OSError {(text,)!r}" for _, _, text in cases for _ in range(3)]


STREAMED = pytest.mark.parametrize("sum_cls, streamer_cls, term", [
    (PauliTermSum, PauliTermStreamer, lambda i: PauliString(i, 3 * i, 20)),
    (MajoranaTermSum, MajoranaTermStreamer, lambda i: MajoranaMonomial(5 * i, 20)),
])


@STREAMED
def test_files_cut_before_their_trailer(tmp_path, sum_cls, streamer_cls, term):
    ts = sum_cls({term(i): float(i) for i in range(1, 30)})
    path = tmp_path / "t.bin"
    ts.save(str(path))
    whole = path.read_bytes()
    records = list(streamer_cls.from_file(str(path)))
    assert len(records) == 29
    for cut in range(len(whole) - 8, len(whole)):  # inside the CRC-32 and length
        path.write_bytes(whole[:cut])
        with pytest.raises(OSError) as e:
            sum_cls.from_file(str(path))
        assert e.value.args == ("failed to fill whole buffer",)
        # The streamer yields every whole record, then fails when it reaches the end, and stays failed.
        st = streamer_cls.from_file(str(path))
        assert [next(st) for _ in records] == records
        for _ in range(2):
            with pytest.raises(OSError, match="^failed to fill whole buffer$"):
                next(st)
        merged = sum_cls()
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            merged.merge_from_file(streamer_cls.from_file(str(path)))
        assert sorted(merged.items(), key=lambda r: r[1]) == sorted(ts.items(), key=lambda r: r[1])


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@STREAMED
def test_ended_streamers_let_go_of_their_files(tmp_path, sum_cls, streamer_cls, term):
    ts = sum_cls({term(i): float(i) for i in range(1, 6)})
    whole, cut = tmp_path / "whole.bin", tmp_path / "cut.bin"
    ts.save(str(whole))
    cut.write_bytes(whole.read_bytes()[:-4])
    before = open_descriptors()
    read = [streamer_cls.from_file(str(whole)) for _ in range(10)]
    merged = [streamer_cls.from_file(str(whole)) for _ in range(10)]
    failed = [streamer_cls.from_file(str(cut)) for _ in range(10)]
    assert open_descriptors() == before + 30
    whole.unlink()
    cut.unlink()
    for st in read:
        assert len(list(st)) == 5
    for st in merged:
        sum_cls().merge_from_file(st)
    for st in failed:
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            list(st)
    assert open_descriptors() == before
    # Later calls answer as before: the end again, the same error again, nothing more to merge.
    with pytest.raises(StopIteration):
        next(read[0])
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        next(failed[0])
    again = sum_cls()
    again.merge_from_file(merged[0])
    assert len(again) == 0
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        again.merge_from_file(failed[0])


def test_many_ended_streamers_leave_descriptors_for_other_work(tmp_path):
    # 100 streamers of each kind read to their end, failed or merged, under a limit of 40
    # descriptors: saves, loads, new streamers and runs still open their files.
    result = run_script(
        f"""
        import resource
        from tarvex import (MajoranaMonomial, MajoranaPropagator, MajoranaTermStreamer, MajoranaTermSum,
                            PauliPropagator, PauliString, PauliTermStreamer, PauliTermSum)
        folder = {str(tmp_path)!r}
        resource.setrlimit(resource.RLIMIT_NOFILE, (40, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        class Circuit:
            layers = []

        kept = []
        for sum_cls, streamer_cls, propagator, term in (
                (PauliTermSum, PauliTermStreamer, PauliPropagator, PauliString(1, 2, 4)),
                (MajoranaTermSum, MajoranaTermStreamer, MajoranaPropagator, MajoranaMonomial(0b11, 4))):
            whole, cut = folder + "/whole.bin", folder + "/cut.bin"
            sum_cls({{term: 1.0}}).save(whole)
            with open(whole, "rb") as f, open(cut, "wb") as g:
                g.write(f.read()[:-4])
            for _ in range(100):
                kept.append(streamer_cls.from_file(whole))
                assert len(list(kept[-1])) == 1
                kept.append(streamer_cls.from_file(whole))
                sum_cls().merge_from_file(kept[-1])
                kept.append(streamer_cls.from_file(cut))
                try:
                    list(kept[-1])
                except OSError:
                    pass
            loaded = sum_cls.from_file(whole)
            loaded.save(folder + "/again.bin")
            propagator().propagate(loaded, Circuit(), filename=folder + "/out.bin")
            print(len(list(streamer_cls.from_file(folder + "/out.bin"))))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "1"]


def test_failed_save_keeps_the_old_file(tmp_path):
    path = tmp_path / "keep.bin"
    PauliTermSum({PauliString(1, 0, 1): 1.0}).save(str(path))
    before = path.read_bytes()
    result = run_script(
        f"""
        import random, resource, signal
        from tarvex._native_core import PauliString, PauliTermSum
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        rng = random.Random(1)
        ts = PauliTermSum({{PauliString(rng.getrandbits(200), rng.getrandbits(200), 200): rng.random() for _ in range(2000)}})
        try:
            ts.save({str(path)!r})
        except OSError as e:
            print(e.args)
        """
    )
    assert result.stdout.strip() == "('File too large (os error 27)',)", result.stderr
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["keep.bin"]


def test_killed_saves_leave_no_files_behind(tmp_path):
    # A child saves a large sum over and over and is killed at random moments: the target holds
    # the old content or a complete new one, and no temporary file outlives the child. The
    # sanitizer's build saves some ten times slower, so a tenth of the terms still has the kills
    # land within a save, as they do in the plain build.
    n_terms = 4000 if SANITIZED else 40000
    path = tmp_path / "target.bin"
    PauliTermSum({PauliString(1, 0, 1): 1.0}).save(str(path))
    old = path.read_bytes()
    rng = random.Random(5)
    for round in range(5):
        with start_child(
            [sys.executable, "-c", textwrap.dedent(
                f"""
                import random
                from tarvex._native_core import PauliString, PauliTermSum
                rng = random.Random({round})
                ts = PauliTermSum({{PauliString(rng.getrandbits(1000), rng.getrandbits(1000), 1000): 1.0
                                   for _ in range({n_terms})}})
                print("ready", flush=True)
                while True:
                    ts.save({str(path)!r})
                """
            )],
            stdout=subprocess.PIPE,
            text=True,
        ) as child:
            assert child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0.05, 0.5))  # then the block's end kills it, wherever it is
        assert os.listdir(tmp_path) == ["target.bin"]
        if path.read_bytes() != old:
            assert len(PauliTermSum.from_file(str(path))) == n_terms  # complete
            PauliTermSum({PauliString(1, 0, 1): 1.0}).save(str(path))


def test_save_respects_file_and_folder_permissions():
    # Run as an unprivileged user (root may write anything), in a folder that user can reach.
    base = pathlib.Path(tempfile.mkdtemp())
    base.chmod(0o755)
    folder = base / "perm"
    folder.mkdir()
    writable = base / "writable"
    writable.mkdir()
    writable.chmod(0o777)
    locked = writable / "locked.bin"  # read-only, in a folder that takes new files
    open_file = folder / "open.bin"
    for p in (locked, open_file):
        PauliTermSum({PauliString(1, 0, 1): 1.0}).save(str(p))
    locked.chmod(0o444)
    open_file.chmod(0o666)
    folder.chmod(0o555)  # no new files here
    before = locked.read_bytes()
    inode = open_file.stat().st_ino
    try:
        result = run_script(
            f"""
            import os
            from tarvex._native_core import PauliString, PauliTermSum
            if os.getuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            ts = PauliTermSum({{PauliString(3, 0, 2): 2.0}})
            try:
                ts.save({str(locked)!r})
            except OSError as e:
                print(e.args)
            ts.save({str(open_file)!r})  # the folder takes no new file: written in place
            print(len(PauliTermSum.from_file({str(open_file)!r})))
            """
        )
        denied = "('Permission denied (os error 13)',)"
        assert result.stdout.splitlines() == [denied, "1"], result.stderr
        assert locked.read_bytes() == before
        assert PauliTermSum.from_file(str(open_file))[PauliString(3, 0, 2)] == 2.0
        assert (open_file.stat().st_ino, stat.S_IMODE(open_file.stat().st_mode)) == (inode, 0o666)
        assert os.listdir(folder) == ["open.bin"] and os.listdir(writable) == ["locked.bin"]
    finally:
        folder.chmod(0o755)
        shutil.rmtree(base)
