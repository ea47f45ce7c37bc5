"""Surrogate model files and evaluation, checked against files written and read here with
struct and gzip, and against a direct interpretation of the tape."""

import gzip
import math
import os
import random
import struct
import threading
import zlib

import pytest

from tarvex._native_core import (
    MajoranaMonomial,
    MajoranaSurrogateModel,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    PauliString,
    PauliSurrogateModel,
    PauliSurrogatePropagator,
    PauliTermSum,
)

from circuits import Circuit, Gate
from hostile_files import ZEROS_16M, gzip_pieces, run_capped

MAX = 2**64 - 1
BAD = "unrecognized or outdated surrogate model file (format changed); rebuild the model"


def encode_op(op):
    tag = op[0]
    if tag == 0:
        return struct.pack("<Bd", 0, op[1])
    if tag == 1:
        return struct.pack("<BQQ", 1, op[1], op[2])
    if tag == 2:
        return struct.pack("<BdQ", 2, op[1], op[2])
    return struct.pack("<BIQ", tag, op[1], op[2])


def model_bytes(n_params, op_blocks, term_blocks, magic=b"TXSM", version=9):
    """op_blocks: lists of ops; term_blocks: lists of (sign, slot)."""
    out = magic + struct.pack("<IQ", version, n_params)
    raw_ops = [struct.pack("<Q", len(b)) + b"".join(encode_op(o) for o in b) for b in op_blocks]
    raw_terms = [b"".join(struct.pack("<dQ", s, t) for s, t in b) for b in term_blocks]
    for section in (raw_ops, raw_terms):
        members = [gzip.compress(r, mtime=0) for r in section]
        out += struct.pack("<Q", len(members)) + b"".join(struct.pack("<Q", len(m)) for m in members)
        out += b"".join(members)
    return out


def read_model_file(data):
    """Parses a model file: (n_params, [decompressed op blocks], [decompressed term blocks], members)."""
    assert data[:4] == b"TXSM"
    version, n_params = struct.unpack_from("<IQ", data, 4)
    assert version == 9
    at = 16
    sections, members = [], []
    for _ in range(2):
        (k,) = struct.unpack_from("<Q", data, at)
        lengths = struct.unpack_from(f"<{k}Q", data, at + 8)
        at += 8 + 8 * k
        blocks = []
        for n in lengths:
            members.append(data[at : at + n])
            blocks.append(gzip.decompress(data[at : at + n]))
            at += n
        sections.append(blocks)
    assert at == len(data)
    return n_params, sections[0], sections[1], members


def decode_ops(blocks):
    ops = []
    for b in blocks:
        (count,) = struct.unpack_from("<Q", b)
        at = 8
        for _ in range(count):
            tag = b[at]
            if tag == 0:
                ops.append((0, struct.unpack_from("<d", b, at + 1)[0]))
                at += 9
            elif tag in (1, 2):
                a, c = struct.unpack_from("<QQ" if tag == 1 else "<dQ", b, at + 1)
                ops.append((tag, a, c))
                at += 17
            else:
                ops.append((tag,) + struct.unpack_from("<IQ", b, at + 1))
                at += 13
        assert at == len(b)
    return ops


def interpret(ops, terms, theta):
    v = []
    for op in ops:
        tag = op[0]
        if tag == 0:
            v.append(op[1])
        elif tag == 1:
            v.append(v[op[1]] + v[op[2]])
        elif tag == 2:
            v.append(op[1] * v[op[2]])
        elif tag == 3:
            v.append(math.cos(theta[op[1]]) * v[op[2]])
        else:
            v.append(math.sin(theta[op[1]]) * v[op[2]])
    s = -0.0
    for sign, slot in terms:
        s += 0.0 if slot == MAX else sign * v[slot]
    return s


def random_model(rng, n_ops, n_terms, n_params):
    ops = []
    for i in range(n_ops):
        tag = rng.randrange(5) if i else 0
        if tag == 0:
            ops.append((0, rng.uniform(-2, 2)))
        elif tag == 1:
            ops.append((1, rng.randrange(i), rng.randrange(i)))
        elif tag == 2:
            ops.append((2, rng.choice([-1.0, 0.5, 2.0, -0.25]), rng.randrange(i)))
        else:
            ops.append((tag, rng.randrange(n_params), rng.randrange(i)))
    terms = [(rng.choice([1.0, -1.0]), rng.randrange(n_ops) if rng.random() < 0.9 else MAX) for _ in range(n_terms)]
    return ops, terms


def chunks(items, k):
    c = max(-(-len(items) // k), 1)
    return [items[i : i + c] for i in range(0, len(items), c)]


@pytest.fixture
def model_file(tmp_path):
    def write(data, name="m.txsm"):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return write


def test_hand_written_files_load_into_either_class(model_file):
    rng = random.Random(3)
    ops, terms = random_model(rng, 200, 150, 4)
    # Blocks of any size: slots stay global across block boundaries.
    path = model_file(model_bytes(4, chunks(ops, 7), chunks(terms, 3)))
    for cls in (PauliSurrogateModel, MajoranaSurrogateModel):
        m = cls.load(path)
        assert type(m) is cls
        assert (m.n_params, m.n_terms) == (4, 150)
        assert repr(m) == f"{cls.__name__}(n_terms=150, n_params=4)"
        sets = [[rng.uniform(-3, 3) for _ in range(4 + k % 2)] for k in range(6)]
        for theta, got in zip(sets, m.evaluate_batch(sets)):
            want = interpret(ops, terms, theta)
            assert got == pytest.approx(want, rel=1e-12, abs=1e-12)
            assert m.evaluate(theta) == got
    assert PauliSurrogateModel.load(path=path).n_terms == 150


def test_saved_files_have_the_model_file_layout(model_file, tmp_path):
    rng = random.Random(4)
    ops, terms = random_model(rng, 40, 25, 3)
    m = PauliSurrogateModel.load(model_file(model_bytes(3, [ops], [terms])))
    out = tmp_path / "out.txsm"
    assert m.save(str(out)) is None
    n_params, op_blocks, term_blocks, members = read_model_file(out.read_bytes())
    assert n_params == 3
    # One block per worker of the process-wide pool (one per CPU the process may run on), at most.
    workers = len(os.sched_getaffinity(0))
    assert len(op_blocks) == len(chunks(ops, workers))
    assert len(term_blocks) == len(chunks(terms, workers))
    for member in members:
        # No name, comment or extra field; modification time 0; operating system 255.
        assert member[:4] == b"\x1f\x8b\x08\x00" and member[4:8] == b"\0\0\0\0" and member[9] == 255
    assert decode_ops(op_blocks) == ops
    assert [struct.unpack_from("<dQ", b, i) for b in term_blocks for i in range(0, len(b), 16)] == terms
    again = MajoranaSurrogateModel.load(str(out))
    theta = [0.3, -0.7, 1.9]
    assert again.evaluate(theta) == m.evaluate(theta)
    assert again.n_monomials == m.n_monomials


def test_empty_model_file(model_file, tmp_path):
    m = MajoranaSurrogateModel.load(model_file(model_bytes(0, [], [])))
    assert (m.n_params, m.n_terms, m.n_monomials) == (0, 0, 0)
    assert math.copysign(1.0, m.evaluate([])) == -1.0
    assert [math.copysign(1.0, v) for v in m.evaluate_batch([[], [1.0]])] == [-1.0, -1.0]
    out = tmp_path / "e.txsm"
    m.save(str(out))
    assert out.read_bytes() == b"TXSM" + struct.pack("<IQQQ", 9, 0, 0, 0)


def test_zero_coefficients_and_shared_slots(model_file):
    m = PauliSurrogateModel.load(model_file(model_bytes(1, [[(0, 2.5), (3, 0, 0)]], [[(1.0, MAX)], [(-1.0, 1), (1.0, 1)]])))
    assert m.n_monomials == 2
    assert math.copysign(1.0, PauliSurrogateModel.load(model_file(model_bytes(0, [], [[(1.0, MAX)]]), "z")).evaluate([])) == 1.0
    assert m.evaluate([0.4]) == 0.0


@pytest.mark.parametrize(
    "data, text",
    [
        (b"TXSM\x09\x00", "failed to fill whole buffer"),
        (model_bytes(0, [], [], magic=b"TXSN"), BAD),
        (model_bytes(0, [], [], version=8), BAD),
        (model_bytes(0, [[(0, 1.0)]], [])[:-5], "failed to fill whole buffer"),
        (model_bytes(0, [[(0, 1.0), (1, 0, 1)]], []), BAD),
        (model_bytes(0, [[(0, 1.0)]], [[(1.0, 1)]]), BAD),
    ],
)
def test_unreadable_files_raise_oserror(model_file, data, text):
    path = model_file(data)
    for cls in (PauliSurrogateModel, MajoranaSurrogateModel):
        with pytest.raises(OSError) as e:
            cls.load(path)
        assert str(e.value) == text


def built_model_file(kind, tmp_path):
    """A small model of either algebra, saved: (the file's bytes, the model's class)."""
    rng = random.Random(8)
    gates = []
    for k in range(6):
        if kind == "pauli":
            gen = PauliString(rng.randrange(1, 8), rng.randrange(8), 3)
        else:
            gen = MajoranaMonomial(sum(1 << m for m in rng.sample(range(4), 2)), 4)
        gates.append(Gate(gen, angle=0.7, param_index=None if k % 3 == 2 else k % 3))
    circuit = Circuit([gates[:3], gates[3:]], n_params=2)
    if kind == "pauli":
        obs = PauliTermSum({PauliString(0, 0b011, 3): 0.5, PauliString(0, 0b110, 3): -1.25})
        model = PauliSurrogatePropagator().build(obs, circuit)
    else:
        obs = MajoranaTermSum({MajoranaMonomial(0b0011, 4): 0.75, MajoranaMonomial(0b1100, 4): -0.5})
        model = MajoranaSurrogatePropagator().build(obs, circuit)
    path = tmp_path / f"{kind}.txsm"
    model.save(str(path))
    return path.read_bytes(), type(model)


def member_spans(data):
    """(start, end) of every gzip member of a model file, op blocks first."""
    spans, at = [], 16
    for _ in range(2):
        (k,) = struct.unpack_from("<Q", data, at)
        at += 8 + 8 * k
        for n in struct.unpack_from(f"<{k}Q", data, at - 8 * k):
            spans.append((at, at + n))
            at += n
    return spans


def fingerprint(model):
    sets = [[0.3, -1.1], [1.7, 0.2], [0.0, 0.0]]
    return model.n_params, model.n_terms, model.n_monomials, [v.hex() for v in model.evaluate_batch(sets)]


def gzip_accepts(member):
    try:
        gzip.decompress(member)
        return True
    except (OSError, EOFError, zlib.error):
        return False


@pytest.mark.parametrize("kind", ["pauli", "majorana"])
def test_changed_bytes_in_blocks_are_refused_as_gzip_refuses_them(kind, tmp_path):
    # Every single-bit flip in every gzip member of a saved file, with Python's gzip as the
    # oracle: a member it refuses (CRC-32 or length in the trailer, header, deflate data) fails
    # the load with OSError, even past the last operation an op block needs; a flip it accepts
    # (modification time, extra flags, operating system, bits the decoder never reads) loads the
    # same model. The raw header and the length tables carry no checksum in this format.
    data, cls = built_model_file(kind, tmp_path)
    path = tmp_path / "flipped.txsm"
    path.write_bytes(data)
    want = fingerprint(cls.load(str(path)))
    spans = member_spans(data)
    assert len(spans) >= 2 and spans[-1][1] == len(data)
    refused = loaded = 0
    for start, end in spans:
        for i in range(start, end):
            for bit in range(8):
                changed = bytearray(data)
                changed[i] ^= 1 << bit
                path.write_bytes(changed)
                try:
                    got = fingerprint(cls.load(str(path)))
                except OSError:
                    refused += 1
                    continue
                loaded += 1
                assert gzip_accepts(bytes(changed[start:end])), f"byte {i} bit {bit}: gzip refuses this member"
                assert got == want, f"byte {i} bit {bit}"
    assert refused > 0 and loaded > 0


@pytest.mark.parametrize("kind", ["pauli", "majorana"])
def test_cut_files_are_refused(kind, tmp_path):
    data, cls = built_model_file(kind, tmp_path)
    spans = member_spans(data)
    (first, first_end), (last, _) = spans[0], spans[-1]
    cuts = [
        0, 3, 8, 12, 16, 20, 24, first - 4,  # magic, version, n_params, K, the op lengths
        first + 5, first + 12, first_end - 8, first_end - 3,  # a member's header, data and trailer
        first_end, last - 4, last + 10, len(data) - 8, len(data) - 4, len(data) - 1,
    ]
    path = tmp_path / "cut.txsm"
    for cut in cuts:
        path.write_bytes(data[:cut])
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            cls.load(str(path))


def test_op_block_tails_are_skipped_in_bounded_memory(model_file):
    # One Const, then a GiB of zeros after the last operation (a 1 MB file); the loader used to
    # inflate the whole block, peaking above 2 GB.
    ops = gzip_pieces([(struct.pack("<Q", 1) + encode_op((0, 2.5)), 1), (ZEROS_16M, 64)])
    terms = gzip.compress(struct.pack("<dQ", -1.0, 0), mtime=0)
    data = b"TXSM" + struct.pack("<IQ", 9, 0)
    for member in (ops, terms):
        data += struct.pack("<QQ", 1, len(member)) + member
    path = model_file(data)
    result = run_capped(
        f"""
        from tarvex._native_core import MajoranaSurrogateModel, PauliSurrogateModel
        for cls in (PauliSurrogateModel, MajoranaSurrogateModel):
            print(cls.load({path!r}).evaluate([]))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["-2.5", "-2.5"]


class LyingLength(list):
    """A list whose __len__ claims far more items than iterating it gives."""

    def __len__(self):
        return 2**62


class LyingIndexed:
    """A sequence read through __getitem__ whose __len__ claims far more items than it has."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return self.items[i]


def test_parameter_lengths_only_hint(model_file):
    # 1.0 · cos(theta_1)
    m = PauliSurrogateModel.load(model_file(model_bytes(2, [[(0, 1.0), (3, 1, 0)]], [[(1.0, 1)]])))
    for params in (LyingLength([0.0, 0.4]), LyingIndexed([0.0, 0.4])):
        assert m.evaluate(params) == math.cos(0.4)
        assert m.evaluate_batch(LyingLength([params, params])) == [math.cos(0.4)] * 2


def test_unknown_op_tags_and_file_system_errors(model_file, tmp_path):
    data = bytearray(model_bytes(0, [], []))
    raw = struct.pack("<QB", 1, 9) + bytes(8)
    member = gzip.compress(raw, mtime=0)
    data[16:24] = struct.pack("<Q", 1)
    data[24:24] = struct.pack("<Q", len(member)) + member
    with pytest.raises(OSError, match="^corrupt CompiledCoeff tape: unknown op tag 9$"):
        PauliSurrogateModel.load(model_file(bytes(data)))
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        PauliSurrogateModel.load(str(tmp_path / "missing"))
    m = PauliSurrogateModel.load(model_file(model_bytes(0, [], [])))
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        m.save(str(tmp_path / "no" / "folder"))


@pytest.mark.parametrize("bad", [None, 3, b"m.txsm"])
def test_path_must_be_a_str(model_file, bad, tmp_path):
    m = PauliSurrogateModel.load(model_file(model_bytes(0, [], [])))
    with pytest.raises(TypeError, match="^argument 'path': "):
        m.save(bad)
    with pytest.raises(TypeError, match="^argument 'path': "):
        MajoranaSurrogateModel.load(bad)
    with pytest.raises(TypeError, match="^argument 'path': "):
        m.save(tmp_path / "pathlib")


def test_texts_and_signatures(model_file):
    import inspect

    m = MajoranaSurrogateModel.load(model_file(model_bytes(0, [], [])))
    assert str(inspect.signature(PauliSurrogateModel.load)) == "(path)"
    assert str(inspect.signature(m.save)) == "(path)"
    assert PauliSurrogateModel.save.__doc__ == "Save to a gzip-compressed binary file."
    assert PauliSurrogateModel.load.__doc__ == "Load a model from a file produced by `save`."
    assert MajoranaSurrogateModel.save.__doc__ is None and MajoranaSurrogateModel.load.__doc__ is None
    with pytest.raises(TypeError):
        PauliSurrogateModel()


def test_threads_evaluate_one_model_at_once(model_file):
    rng = random.Random(5)
    ops, terms = random_model(rng, 3000, 2000, 6)
    m = PauliSurrogateModel.load(model_file(model_bytes(6, [ops], [terms])))
    sets = [[rng.uniform(-3, 3) for _ in range(6)] for _ in range(64)]
    want = m.evaluate_batch(sets)
    results, errors = {}, []

    def work(k):
        try:
            results[k] = (m.evaluate_batch(sets), [m.evaluate(s) for s in sets[k::8]])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, (batch, singles) in results.items():
        assert batch == want
        assert singles == want[k::8]
