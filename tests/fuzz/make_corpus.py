"""Writes the seed corpora of the file-reader fuzz targets (tests/fuzz/corpus/<target>/): valid
files written by tarvex itself, small and medium, of both coefficient types and both algebras,
and compact hostile files (cut short, impossible headers, long zero tails, damaged members).

Run from the repository root with the project's interpreter after `make install`:
    .venv/bin/python tests/fuzz/make_corpus.py
Files are rewritten in place from fixed seeds (a model file's block count follows the saving
machine's worker count)."""

import gzip
import pathlib
import random
import shutil
import struct
import sys
import tempfile
import types
import zlib

ROOT = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT.parent / "python"))

from hostile_files import ZEROS_16M, gzip_pieces  # noqa: E402
from tarvex import (  # noqa: E402
    MajoranaMonomial,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    PauliString,
    PauliSurrogatePropagator,
    PauliTermSum,
)


def gz(data):
    return gzip.compress(data, compresslevel=6, mtime=0)


def write_corpus(name, files):
    folder = ROOT / "corpus" / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for fname, data in files.items():
        (folder / fname).write_bytes(data)


def saved(obj):
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "f"
        obj.save(str(path))
        return path.read_bytes()


def damaged(whole):
    """Hostile variants of one valid gzip term file."""
    bad_crc = bytearray(whole)
    bad_crc[-6] ^= 0x01
    return {
        "cut-in-trailer": whole[:-4],
        "cut-before-trailer": whole[:-8],
        "cut-in-body": whole[: len(whole) // 2],
        "bad-crc": bytes(bad_crc),
        "trailing-junk": whole + b"junk",
    }


def term_files(make_sum, unit_bytes, key_planes):
    rng = random.Random(7)
    small = make_sum(rng, 3, 6, "float64")
    files = {
        "empty": saved(make_sum(rng, 0, 0, "float64")),
        "small-f64": saved(small),
        "small-f32": saved(make_sum(rng, 5, 9, "float32")),
        "medium-f64": saved(make_sum(rng, 300, 70, "float64")),
        "medium-f32": saved(make_sum(rng, 200, 130, "float32")),
    }
    files.update(damaged(files["small-f64"]))
    content = gzip.decompress(files["small-f64"])
    count, key_len, n_units = struct.unpack_from("<QQQ", content)
    body = content[24:]
    files.update({
        "count-beyond-records": gz(struct.pack("<QQQ", count + 5, key_len, n_units) + body),
        "duplicates-foreign-header": gzip.compress(content + body, mtime=1234567890),
        "key-too-short": gz(struct.pack("<QQQ", count, 1, 64) + body),
        # Every key bit set, on a register of 3 units: bits from unit 3 on lie outside it.
        "bits-above-register": gz(struct.pack("<QQQ", 1, key_len, 3) + b"\xff" * key_len + struct.pack("<d", 1.0)),
        "longer-keys": gz(struct.pack("<QQQ", 2, 2 * key_len, n_units) + body[: 2 * (2 * key_len + 8)]),
        "huge-count": gz(struct.pack("<QQQ", 2**62, key_len, n_units) + body),
        "huge-key-len": gz(struct.pack("<QQQ", 1, 2**62, n_units) + body),
        "widest-key-len": gz(struct.pack("<QQQ", 1, 2**29, n_units) + body),
        "key-len-too-wide": gz(struct.pack("<QQQ", 1, 2**29 + 1, n_units) + body),
        "widest-register": gz(struct.pack("<QQQ", 1, key_planes * 2**28, 2**31) + bytes(64)),
        "register-too-wide": gz(struct.pack("<QQQ", 1, key_planes * 2**28, 2**31 + 1) + bytes(64)),
        "max-header": gz(struct.pack("<QQQ", 2**64 - 1, 2**64 - 1, 2**64 - 1)),
        # A real 16 MiB key of zeros behind a register no term sum holds.
        "register-2p32-with-key": gzip_pieces([(struct.pack("<QQQ", 1, key_planes * 2**29, 2**32), 1), (ZEROS_16M, 1)]),
        "header-only": gz(bytes(24)),
        "no-bytes": b"",
        "not-gzip": b"not a gzip file at all",
        "bad-deflate": bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF]) + b"\xff" * 20,
    })
    return files


def pauli_sum(rng, n_terms, n, dtype):
    ts = PauliTermSum(dtype=dtype)
    for _ in range(n_terms):
        ts.add(PauliString(rng.getrandbits(n), rng.getrandbits(n), n), rng.uniform(-2, 2))
    return ts


def majorana_sum(rng, n_terms, n, dtype):
    ts = MajoranaTermSum(dtype=dtype)
    for _ in range(n_terms):
        ts.add(MajoranaMonomial(rng.getrandbits(n), n), rng.uniform(-2, 2))
    return ts


def surrogate_model(propagator, make_generator, obs, rng, n_layers, per_layer, n_params):
    layers = []
    for _ in range(n_layers):
        layer = []
        for _ in range(per_layer):
            fixed = rng.random() < 0.3
            layer.append(types.SimpleNamespace(generator=make_generator(), angle=rng.choice([0.7, 1.5707963267948966]),
                                               param_index=None if fixed else rng.randrange(n_params),
                                               qiskit_gate_idx=None))
        layers.append(layer)
    return propagator.build(obs, types.SimpleNamespace(layers=layers, n_params=n_params))


def op_bytes(tag, *fields):
    fmt = {0: "<Bd", 1: "<BQQ", 2: "<BdQ", 3: "<BIQ", 4: "<BIQ"}[tag]
    return struct.pack(fmt, tag, *fields)


def model_of(n_params, op_members, term_members, head=b"TXSM" + struct.pack("<I", 9)):
    out = head + struct.pack("<Q", n_params)
    for members in (op_members, term_members):
        out += struct.pack("<Q", len(members)) + b"".join(struct.pack("<Q", len(m)) for m in members)
        out += b"".join(members)
    return out


def model_files():
    rng = random.Random(11)

    def pauli_generator(n):
        return lambda: PauliString(rng.getrandbits(n), rng.getrandbits(n), n)

    def majorana_generator(n):
        return lambda: MajoranaMonomial(sum(1 << m for m in rng.sample(range(n), 2)), n)

    def z_observable(n, n_terms):
        return PauliTermSum({PauliString(0, rng.getrandbits(n), n): rng.uniform(-2, 2) for _ in range(n_terms)})

    files = {
        "empty": saved(PauliSurrogatePropagator().build(PauliTermSum(), types.SimpleNamespace(layers=[], n_params=0))),
        "pauli-small": saved(surrogate_model(PauliSurrogatePropagator(), pauli_generator(3),
                                             z_observable(3, 2), rng, 2, 2, 2)),
        "pauli-medium": saved(surrogate_model(PauliSurrogatePropagator(n_threads=3), pauli_generator(5),
                                              z_observable(5, 6), rng, 6, 4, 8)),
        "majorana-small": saved(surrogate_model(MajoranaSurrogatePropagator(), majorana_generator(4),
                                                majorana_sum(rng, 2, 4, "float64"), rng, 2, 2, 2)),
        "majorana-medium": saved(surrogate_model(MajoranaSurrogatePropagator(n_threads=3), majorana_generator(8),
                                                 majorana_sum(rng, 6, 8, "float64"), rng, 5, 4, 6)),
    }
    one_const = struct.pack("<Q", 1) + op_bytes(0, 2.5)
    term = gz(struct.pack("<dQ", -1.0, 0))
    small = files["pauli-small"]
    bad_crc = bytearray(small)
    bad_crc[-6] ^= 0x01
    files.update({
        # 16 MiB of zeros after the last operation of an op block.
        "op-block-zero-tail": model_of(0, [gzip_pieces([(one_const, 1), (ZEROS_16M, 1)])], [term]),
        "op-block-count-zero-tail": model_of(0, [gzip_pieces([(bytes(8), 1), (ZEROS_16M, 1)])], []),
        "op-count-beyond-block": model_of(0, [gz(struct.pack("<Q", 2**62) + op_bytes(0, 1.0))], [term]),
        "op-cut-off": model_of(0, [gz(struct.pack("<Q", 1) + b"\x01\x00\x00")], []),
        "unknown-tag": model_of(0, [gz(struct.pack("<Q", 1) + b"\x07" + bytes(8))], []),
        "forward-operand": model_of(0, [gz(struct.pack("<Q", 1) + op_bytes(1, 0, 0))], []),
        "param-beyond-n-params": model_of(1, [gz(struct.pack("<Q", 2) + op_bytes(0, 1.0) + op_bytes(3, 5, 0))],
                                          [gz(struct.pack("<dQ", 1.0, 1))]),
        "many-params": model_of(2**40, [gz(one_const)], [term]),
        "zero-slot-term": model_of(0, [gz(one_const)], [gz(struct.pack("<dQ", 1.0, 2**64 - 1))]),
        "slot-past-tape": model_of(0, [gz(one_const)], [gz(struct.pack("<dQ", 1.0, 1))]),
        "partial-term-record": model_of(0, [gz(one_const)], [gz(bytes(17))]),
        "huge-block-count": b"TXSM" + struct.pack("<IQQ", 9, 0, 2**60),
        "huge-block-length": b"TXSM" + struct.pack("<IQQQ", 9, 0, 1, 2**60),
        "cut-short": small[:-10],
        "bad-crc": bytes(bad_crc),
        "trailing-junk": small + b"junk",
        "wrong-version": b"TXSM" + struct.pack("<IQQQ", 8, 0, 0, 0),
        "six-bytes": b"TXSM\x09\x00",
    })
    return files


def main():
    write_corpus("pauli_term_file", term_files(pauli_sum, 1, 2))
    write_corpus("majorana_term_file", term_files(majorana_sum, 1, 1))
    write_corpus("model_file", model_files())
    total = sum(p.stat().st_size for p in (ROOT / "corpus").rglob("*") if p.is_file())
    print(f"corpus written: {total} bytes")


if __name__ == "__main__":
    main()
