"""Hostile inputs made cheaply, and a child interpreter to meet them in with capped memory.

Compact gzip members of long, repetitive data are made without compressing all of it: each piece
is deflated once, ended with a full flush (no match reaches back into the previous piece), and
its compressed bytes repeated. A GiB of zeros costs about a MB and a fraction of a second."""

import os
import struct
import sys
import textwrap
import zlib

from conftest import run_child

HEADER = bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF])
ZEROS_16M = bytes(1 << 24)


def gzip_pieces(pieces):
    """One gzip member of the concatenation of data * times for each (data, times) in pieces."""
    out = [HEADER]
    crc = size = 0
    for data, times in pieces:
        co = zlib.compressobj(9, zlib.DEFLATED, -15)
        segment = co.compress(data) + co.flush(zlib.Z_FULL_FLUSH)
        for _ in range(times):
            out.append(segment)
            crc = zlib.crc32(data, crc)
            size += len(data)
    out.append(zlib.compressobj(9, zlib.DEFLATED, -15).flush())  # an empty final block
    out.append(struct.pack("<II", crc, size & 0xFFFFFFFF))
    return b"".join(out)


def run_capped(code, headroom_mib=512):
    """Runs code in a child interpreter whose address space is capped headroom_mib above what it
    uses once tarvex is imported; returns the completed process. The child's allocator keeps one
    arena: each pool worker would otherwise reserve an arena of its own, and eight of those alone
    fill the cap."""
    prelude = f"""
        import resource
        import tarvex._native_core
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + ({headroom_mib} << 20),) * 2)
        """
    script = textwrap.dedent(prelude) + textwrap.dedent(code)
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    return run_child([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
