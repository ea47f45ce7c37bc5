"""Majorana term files: the layout written, whole-file loading and streaming. The gzip reader and
writer are shared with the Pauli files (tested there with damaged and hostile inputs)."""

import gzip
import inspect
import struct

import numpy as np
import pytest

from tarvex._native_core import MajoranaMonomial, MajoranaTermStreamer, MajoranaTermSum, PauliTermStreamer


def content(records, n_modes, key_len=None):
    """Decompressed file: u64 count, key_len, n_modes, then per record the mask's bytes and an f64."""
    nb = (n_modes + 7) // 8
    key_len = nb if key_len is None else key_len
    out = struct.pack("<QQQ", len(records), key_len, n_modes)
    for mask, c in records:
        out += mask.to_bytes(key_len, "little") + struct.pack("<d", c)
    return out


def write(path, records, n_modes, key_len=None):
    with gzip.GzipFile(filename=str(path), mode="wb", mtime=0) as f:
        f.write(content(records, n_modes, key_len))


@pytest.mark.parametrize("n_modes, key_len", [(8, 1), (10, 2), (130, 17)])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_saved_layout_and_round_trip(tmp_path, n_modes, key_len, dtype):
    terms = {0b1: 0.1, 0: -2.5, (1 << (n_modes - 1)) | 0b110: 1e-300}
    ts = MajoranaTermSum({MajoranaMonomial(m, n_modes): c for m, c in terms.items()}, dtype=dtype)
    path = tmp_path / "t.bin"
    ts.save(str(path))
    data = gzip.decompress(path.read_bytes())
    widened = {m: float(np.float32(c)) if dtype == "float32" else c for m, c in terms.items()}
    assert struct.unpack_from("<QQQ", data) == (3, key_len, n_modes)
    assert data == content(list(widened.items()), n_modes)  # records in row order

    loaded = MajoranaTermSum.from_file(str(path))
    assert loaded.dtype == "float64"
    assert [(m.modes, m.n_modes, c) for m, c in loaded.items()] == [(m, n_modes, c) for m, c in widened.items()]
    assert [m.weight for m, _ in loaded.items()] == [MajoranaMonomial(m, n_modes).weight for m in terms]
    st = MajoranaTermStreamer.from_file(path=str(path))
    assert iter(st) is st
    assert [(m.modes, m.n_modes, c) for m, c in st] == [(m, n_modes, c) for m, c in widened.items()]


def test_empty_files(tmp_path):
    path = tmp_path / "e.bin"
    MajoranaTermSum(dtype="float32").save(str(path))
    assert gzip.decompress(path.read_bytes()) == bytes(24)
    loaded = MajoranaTermSum.from_file(str(path))
    assert len(loaded) == 0 and loaded.dtype == "float64" and loaded.sparse_key_bytes == 8
    with pytest.raises(StopIteration):
        next(MajoranaTermStreamer.from_file(str(path)))


def test_duplicates_load_last_and_merge_summed(tmp_path):
    path = tmp_path / "dup.gz"
    write(path, [(0b11, 1.5), (0b100, 0.25), (0b11, -4.0)], 6)
    assert [(m.modes, c) for m, c in MajoranaTermSum.from_file(str(path)).items()] == [(0b11, -4.0), (0b100, 0.25)]
    ts = MajoranaTermSum({MajoranaMonomial(0b11, 6): 0.3}, dtype="float32")
    ts.merge_from_file(MajoranaTermStreamer.from_file(str(path)))
    assert ts.items() == [
        (MajoranaMonomial(0b11, 6), float(np.float32(np.float32(0.3) + np.float32(1.5)) + np.float32(-4.0))),
        (MajoranaMonomial(0b100, 6), float(np.float32(0.25))),
    ]


def test_files_of_another_register_are_read_on_the_sums_register(tmp_path):
    path = tmp_path / "wide.gz"
    write(path, [(0b1, 1.0), (0b1000, 2.0)], 12)
    ts = MajoranaTermSum({MajoranaMonomial(0b10, 4): 1.0})
    ts.merge_from_file(streamer=MajoranaTermStreamer.from_file(str(path)))
    assert [(m.modes, m.n_modes, m.weight) for m, _ in ts.items()] == [(0b10, 4, 1), (0b1, 4, 1), (0b1000, 4, 2)]

    # A record wider than the sum's keys is refused; the records before it stay merged.
    write(path, [(0b1, 1.0), (1 << 70, 2.0), (0b100, 3.0)], 80)
    st = MajoranaTermStreamer.from_file(str(path))
    with pytest.raises(ValueError, match="^tarvex: the monomial sets mode 70, beyond the 64 modes"):
        ts.merge_from_file(st)
    assert ts[MajoranaMonomial(0b1, 4)] == 2.0 and len(ts) == 3
    assert next(st)[0].modes == 0b100
    # Keys with modes beyond their own file's register: test_term_files.py.


def test_short_files_and_errors(tmp_path):
    path = tmp_path / "short.gz"
    data = content([(1, 1.0), (2, 2.0), (3, 3.0)], 4)
    path.write_bytes(gzip.compress(struct.pack("<Q", 4) + data[8:]))
    with pytest.raises(OSError) as e:
        MajoranaTermSum.from_file(str(path))
    assert e.value.args == ("failed to fill whole buffer",)
    st = MajoranaTermStreamer.from_file(str(path))
    assert [c for _, c in (next(st), next(st), next(st))] == [1.0, 2.0, 3.0]
    for _ in range(2):
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            next(st)

    # A key shorter than its header's register, even the largest a term sum holds, is unreadable;
    # a larger register is refused by the header.
    for n_modes in (9, 1 << 31):
        write(path, [(1, 1.0)], n_modes, key_len=1)
        with pytest.raises(OSError, match="^range end index [0-9]+ out of range for slice of length 1$"):
            MajoranaTermSum.from_file(str(path))
        with pytest.raises(OSError, match="^range end index"):
            next(MajoranaTermStreamer.from_file(str(path)))
    write(path, [(1, 1.0)], 1 << 60, key_len=1)
    for read in (MajoranaTermSum.from_file, MajoranaTermStreamer.from_file):
        with pytest.raises(OSError, match="^term file register of 1152921504606846976 units exceeds"):
            read(str(path))

    with pytest.raises(OSError) as e:
        MajoranaTermStreamer.from_file(str(tmp_path / "missing.bin"))
    assert e.value.args == ("No such file or directory (os error 2)",)
    ts = MajoranaTermSum()
    for call in (ts.save, MajoranaTermSum.from_file, MajoranaTermStreamer.from_file):
        with pytest.raises(TypeError, match="^argument 'path': "):
            call(3)
    write(path, [], 4)
    with pytest.raises(TypeError, match="^argument 'streamer': 'PauliTermStreamer' object cannot be cast as 'MajoranaTermStreamer'$"):
        ts.merge_from_file(PauliTermStreamer.from_file(str(path)))
    with pytest.raises(TypeError):
        MajoranaTermStreamer()


def test_type_surface():
    assert str(inspect.signature(MajoranaTermStreamer.from_file)) == "(path)"
    assert MajoranaTermStreamer.from_file.__doc__.splitlines()[0] == "Open a gzip-compressed binary file for lazy streaming."
    assert "path: Path to a file written by `MajoranaTermSum.save()`." in MajoranaTermStreamer.from_file.__doc__
    assert MajoranaTermSum.from_file.__doc__.splitlines()[1] == "`expectation_value`. Always loads as float64 (the file format's precision)."
