"""Throughput benchmarks of the numerical propagators (run by hand: `make bench`).

Each run of a workload happens in a fresh interpreter, so that peak memories do not mix, once per
thread count (one partition per thread). A run reports its peak number of live terms, its time
(wall and CPU), merges per second (the `emitted` count of the run log's `engine_phases` line per
second), branches per second (its `visited` count per second), the speed-up over the first thread
count, `busy`: the share of the threads' time (wall time x threads) spent inside the scan and
exchange phases (the rest is waiting and the serial steps between them), and the bytes per live
term: the growth of the process's peak memory during the run over the peak live terms, beside the
key storage the store itself reports (`sparse_key_bytes`).

Beside every run stands the prefetched-merge limit probe (shared/limit-probe/prefetched_merge.cpp
next to the repository or one of its parents, or --probe DIR), built once into build/bench-probe
and run with the same term count and thread count: `limit` is its merges per second, `of limit`
the run's merges per second as a share of it, and `limit x` the probe's own speed-up over the first
thread count.

    .venv/bin/python bench/bench.py [--only NAME[,NAME...]] [--threads 1,2,4,8] [--repeat K]
                                    [--wait-load L] [--probe DIR | --no-probe]
    .venv/bin/python bench/bench.py --child NAME THREADS      # one run, JSON on stdout (for profilers)
    .venv/bin/python bench/bench.py --stores 1000,10000,100000 [--threads 1,8] [--repeat K]

--stores times short runs on stores of the given sizes instead, in this interpreter: per size a
random observable of that many terms (weights 1 to 4 on 64 qubits) through 20 rotations about
weight-1 and weight-2 generators (cutoff 1e-3), the thread counts taking turns; it prints the
median wall time of K runs (default 21) per thread count, the last count's over the first's, the
median CPU time of all threads (ms) and the run's peak live terms.
"""

import argparse
import json
import math
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The tests' circuit classes: what the propagators read of a circuit is defined once.
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from circuits import Circuit, Gate  # noqa: E402

WORKLOADS = {
    # name: (description, builder, keyword arguments)
    "ising-1d": ("kicked Ising chain, 130 qubits, 20 steps, cutoff 1e-3", "chain",
                 dict(n=130, steps=20, cutoff=1e-3)),
    "ising-2d": ("kicked Ising 8x8 lattice, 64 qubits, 8 steps, cutoff 1e-4", "lattice",
                 dict(rows=8, cols=8, steps=8, cutoff=1e-4)),
    "ising-5x5": ("kicked Ising 5x5 lattice, 25 qubits, 4 steps, theta 0.7, cutoff 1e-5", "lattice",
                  dict(rows=5, cols=5, steps=4, theta=0.7, cutoff=1e-5)),
    "ising-2d-wide": ("kicked Ising 10x13 lattice, 130 qubits, 6 steps, cutoff 1e-4", "lattice",
                      dict(rows=10, cols=13, steps=6, cutoff=1e-4)),
    "heavy-hex": ("kicked Ising on the 127-qubit heavy-hex layout, 20 steps, theta 0.7, cutoff 1e-4, Z on qubit 63",
                  "heavy-hex", dict(steps=20, theta=0.7, cutoff=1e-4)),
    "random": ("random weight-1..3 rotations, 30 qubits, 600 gates, cutoff 3e-5", "random",
               dict(n=30, gates=600, cutoff=3e-5)),
    "clifford": ("two-qubit rotations, 90% quarter turns, 60 qubits, 1200 gates, cutoff 1e-4", "clifford",
                 dict(n=60, gates=1200, cutoff=1e-4)),
    "fermions": ("Majorana hopping and pair terms, 64 sites, 12 steps, cutoff 1e-5", "fermions",
                 dict(n=64, steps=12, cutoff=1e-5)),
}


def heavy_hex():
    """The 127-qubit heavy-hex layout: rows of 14, 15, 15, 15, 15, 15 and 14 qubits (the last one
    shifted by a column), each pair of neighbouring rows joined by 4 bridge qubits at columns
    0/4/8/12 below even rows and 2/6/10/14 below odd ones. Qubits are numbered row by row, each
    row followed by the bridges below it. Answers (qubit count, edges)."""
    lengths, first_col = [14, 15, 15, 15, 15, 15, 14], [0, 0, 0, 0, 0, 0, 1]
    at, bridges, edges, q = {}, [], [], 0
    for r, length in enumerate(lengths):
        for j in range(length):
            at[r, first_col[r] + j] = q
            if j:
                edges.append((q - 1, q))
            q += 1
        if r + 1 < len(lengths):
            for c in ((0, 4, 8, 12) if r % 2 == 0 else (2, 6, 10, 14)):
                bridges.append((r, c, q))
                q += 1
    for r, c, b in bridges:
        edges += [(at[r, c], b), (b, at[r + 1, c])]
    return q, edges


def edge_colouring(n, edges):
    """A proper colouring of the edges with 3 colours (the graph is bipartite of degree 3, so one
    exists), found with alternating-path swaps; answers the three edge lists."""
    ends = [dict() for _ in range(n)]  # per qubit: colour -> the other end of its edge
    for u, v in edges:
        a = min(c for c in range(3) if c not in ends[u])
        b = min(c for c in range(3) if c not in ends[v])
        if a != b and a in ends[v]:
            # Free a at v: swap a and b along the path from v whose edges alternate a, b, a, ...
            path, x, c = [], v, a
            while c in ends[x]:
                y = ends[x][c]
                path.append((x, y, c))
                x, c = y, b if c == a else a
            for x, y, c in path:
                del ends[x][c], ends[y][c]
            for x, y, c in path:
                d = b if c == a else a
                ends[x][d], ends[y][d] = y, x
        ends[u][a], ends[v][a] = v, u
    colours = [[], [], []]
    for u, v in edges:
        colours[next(c for c, w in ends[u].items() if w == v)].append((u, v))
    for group in colours:
        assert len({q for e in group for q in e}) == 2 * len(group), "edge colouring is not proper"
    return colours


def build(kind, args):
    import tarvex

    P = tarvex.PauliString
    rng = random.Random(1234)
    if kind == "fermions":
        # Sites in a chain: hopping i·γ(2k+1)·γ(2k+2), then the quartic pair term of neighbours.
        n = args["n"]
        M = lambda mask: tarvex.MajoranaMonomial(mask, 2 * n)  # noqa: E731
        layers = []
        for _ in range(args["steps"]):
            layers.append([Gate(M(0b11 << (2 * k + 1)), 0.3) for k in range(n - 1)])
            layers.append([Gate(M(0b1111 << (2 * k)), 0.2) for k in range(n - 1)])
        return n, tarvex.MajoranaTermSum({M(0b11 << n): 1.0}), Circuit(layers)
    if kind in ("chain", "lattice", "heavy-hex"):
        # Each step: RZZ(-pi/2) on every bond, then RX(theta) on every qubit; a gate is
        # exp(-i angle P / 2) about its generator P.
        if kind == "chain":
            n = args["n"]
            groups = [[(i, i + 1) for i in range(n - 1)]]
        elif kind == "lattice":
            r, c = args["rows"], args["cols"]
            n = r * c
            bonds = [(i * c + j, i * c + j + 1) for i in range(r) for j in range(c - 1)]
            bonds += [(i * c + j, (i + 1) * c + j) for i in range(r - 1) for j in range(c)]
            groups = [bonds]
        else:
            n, edges = heavy_hex()
            assert (n, len(edges)) == (127, 144)
            groups = edge_colouring(n, edges)
        theta = args.get("theta", 0.6)
        layers = []
        for _ in range(args["steps"]):
            layers += [[Gate(P(0, 1 << a | 1 << b, n), -math.pi / 2) for a, b in group] for group in groups]
            layers.append([Gate(P(1 << q, 0, n), theta) for q in range(n)])
        obs = {P(0, 1 << (n // 2), n): 1.0}
    elif kind == "random":
        n = args["n"]
        layers = []
        for _ in range(args["gates"] // 10):
            layer = []
            for _ in range(10):
                x = z = 0
                for q in rng.sample(range(n), rng.randint(1, 3)):
                    k = rng.randrange(1, 4)
                    x |= (k & 1) << q
                    z |= (k >> 1) << q
                layer.append(Gate(P(x, z, n), rng.uniform(-0.4, 0.4)))
            layers.append(layer)
        obs = {P(0, 1 << q, n): 1.0 / n for q in range(n)}
    else:
        n = args["n"]
        layers = []
        for _ in range(args["gates"] // 20):
            layer = []
            for _ in range(20):
                a, b = rng.sample(range(n), 2)
                clifford = rng.random() < 0.9
                gen = P(1 << a, 1 << b, n) if rng.random() < 0.5 else P(0, 1 << a | 1 << b, n)
                layer.append(Gate(gen, math.pi / 2 if clifford else rng.uniform(-0.3, 0.3)))
            layers.append(layer)
        obs = {P(0, 1 << q, n): 1.0 for q in range(0, n, 7)}
    return n, tarvex.PauliTermSum(obs), Circuit(layers)


def store_workload(n_terms, n=64, gates=20, seed=7):
    """The --stores workload: an observable of n_terms random terms and its circuit."""
    import tarvex

    P = tarvex.PauliString
    rng = random.Random(seed)

    def pauli(weights):
        x = z = 0
        for q in rng.sample(range(n), rng.randint(*weights)):
            k = rng.randrange(1, 4)
            x |= (k & 1) << q
            z |= (k >> 1) << q
        return P(x, z, n)

    obs = {}
    while len(obs) < n_terms:
        obs[pauli((1, 4))] = rng.uniform(-1, 1)
    layers = [[Gate(pauli((1, 2)), rng.choice([0.05, 0.4])) for _ in range(10)] for _ in range(gates // 10)]
    return tarvex.PauliTermSum(obs), Circuit(layers)


def small_stores(sizes, thread_counts, repeat):
    import statistics

    import tarvex

    print(f"{'store terms':>11} {'peak terms':>10} " + " ".join(f"{f'{t} thr ms':>9}" for t in thread_counts)
          + f" {'ratio':>6} " + " ".join(f"{f'{t} thr cpu':>10}" for t in thread_counts), flush=True)
    for size in sizes:
        obs, circuit = store_workload(size)
        props = {t: tarvex.PauliPropagator(truncation=tarvex.CoefficientTruncator(1e-3), n_threads=t)
                 for t in thread_counts}
        times = {t: [] for t in thread_counts}
        cpu = {t: [] for t in thread_counts}
        peak = 0
        for _ in range(repeat):
            for t in thread_counts:
                cpu0 = cpu_seconds()
                start = time.perf_counter()
                res = props[t].expectation_value(obs, circuit)
                times[t].append(time.perf_counter() - start)
                cpu[t].append(cpu_seconds() - cpu0)
                peak = max(res.n_terms, default=0)
        med = [statistics.median(times[t]) * 1e3 for t in thread_counts]
        med_cpu = [statistics.median(cpu[t]) * 1e3 for t in thread_counts]
        print(f"{size:11d} {peak:10d} " + " ".join(f"{m:9.3f}" for m in med) + f" {med[-1] / med[0]:6.2f} "
              + " ".join(f"{m:10.2f}" for m in med_cpu), flush=True)


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run_one(name, threads):
    import tarvex

    _, kind, args = WORKLOADS[name]
    n, obs, circuit = build(kind, args)
    gates = sum(len(layer) for layer in circuit.layers)
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "log.jsonl")
        cls = tarvex.MajoranaPropagator if kind == "fermions" else tarvex.PauliPropagator
        p = cls(truncation=tarvex.CoefficientTruncator(args["cutoff"]), n_threads=threads,
                logger=tarvex.Logger(log, log_every=1 << 62))
        rss_before_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        cpu0 = cpu_seconds()
        start = time.perf_counter()
        res = p.expectation_value(obs, circuit)
        took = time.perf_counter() - start
        cpu = cpu_seconds() - cpu0
        with open(log) as f:
            phases = json.loads(f.read().splitlines()[-1])
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(dict(seconds=took, cpu_seconds=cpu, gates=gates, terms=res.n_terms[-1] if res.n_terms else 0,
                          peak_terms=max(res.n_terms, default=0), sparse_key_bytes=res.sparse_key_bytes,
                          rss_before_mib=rss_before_kib / 1024, peak_mib=peak_kib / 1024,
                          value=res.expectation_value, phases=phases)))


def measure(name, threads, repeat, wait_load):
    """The run with the shortest wall time of `repeat` fresh child processes."""
    best = None
    for _ in range(repeat):
        load = wait_for_quiet(wait_load)
        out = subprocess.run([sys.executable, __file__, "--child", name, str(threads)], check=True,
                             capture_output=True, text=True).stdout
        m = json.loads(out.strip().splitlines()[-1])
        m["load"] = load
        if best is None or m["seconds"] < best["seconds"]:
            best = m
    return best


def wait_for_quiet(limit):
    """The 1-minute load average, once it is below limit."""
    while limit is not None and os.getloadavg()[0] >= limit:
        time.sleep(15)
    return os.getloadavg()[0]


# ---- the limit probe ----

def find_probe(explicit):
    if explicit:
        return os.path.join(explicit, "prefetched_merge.cpp")
    d = ROOT
    while True:
        src = os.path.join(d, "shared", "limit-probe", "prefetched_merge.cpp")
        if os.path.isfile(src):
            return src
        parent = os.path.dirname(d)
        if parent == d:
            return None
        d = parent


def build_probe(src):
    """Builds the probe into build/bench-probe (once per change of its source); answers the binary."""
    out_dir = os.path.join(ROOT, "build", "bench-probe")
    exe = os.path.join(out_dir, "prefetched_merge")
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(src):
        return exe
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run(["g++", "-O2", "-march=native", "-std=c++20", "-pthread", src, "-o", exe], check=True)
    return exe


def run_probe(exe, n_terms, threads, cache, wait_load):
    """Total merges per second of the probe at n_terms terms on `threads` threads."""
    n_terms = max(n_terms, 1024 * threads)
    if (n_terms, threads) not in cache:
        wait_for_quiet(wait_load)
        out = subprocess.run([exe, str(n_terms), str(threads)], check=True, capture_output=True, text=True).stdout
        m = re.search(r"T=\d+ ([0-9.]+) M/s total", out)
        if not m:
            raise RuntimeError(f"unexpected probe output: {out!r}")
        cache[n_terms, threads] = float(m.group(1)) * 1e6
    return cache[n_terms, threads]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", help="comma-separated workloads (default: all): " + ", ".join(WORKLOADS))
    ap.add_argument("--threads", default="1,2,4,8", help="comma-separated thread counts (default 1,2,4,8)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs per thread count; the fastest is shown (--stores: the median, default 21)")
    ap.add_argument("--wait-load", type=float, help="before each run, wait until the 1-minute load is below this")
    ap.add_argument("--probe", help="folder holding prefetched_merge.cpp")
    ap.add_argument("--no-probe", action="store_true", help="do not build or run the limit probe")
    ap.add_argument("--stores", help="comma-separated store sizes: time short runs on such stores instead")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        run_one(a.child[0], int(a.child[1]))
        return
    if a.stores:
        small_stores([int(x) for x in a.stores.split(",")], [int(t) for t in a.threads.split(",")],
                     a.repeat if a.repeat > 1 else 21)
        return
    names = a.only.split(",") if a.only else list(WORKLOADS)
    unknown = [x for x in names if x not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workload(s): {', '.join(unknown)}")
    thread_counts = [int(t) for t in a.threads.split(",")]

    exe = None
    if not a.no_probe:
        src = find_probe(a.probe)
        if src and os.path.isfile(src):
            exe = build_probe(src)
        else:
            print("limit probe not found (give --probe DIR); its columns stay empty")
    probe_cache = {}

    print(f"{'workload':13} {'thr':>3} {'peak terms':>10} {'wall s':>8} {'cpu s':>8} {'merges/s':>9} "
          f"{'branch/s':>9} {'limit':>9} {'of limit':>8} {'speed-up':>8} {'limit x':>7} {'busy':>5} {'B/term':>7} "
          f"{'key B/t':>7} {'load':>5}  value", flush=True)
    for name in names:
        base = probe_base = None
        for threads in thread_counts:
            m = measure(name, threads, a.repeat, a.wait_load)
            ph = m["phases"]
            terms = max(m["peak_terms"], 1)
            merges = ph["emitted"] / m["seconds"]
            base = base or m["seconds"]
            limit = ratio = probe_x = None
            if exe:
                limit = run_probe(exe, m["peak_terms"], threads, probe_cache, a.wait_load)
                probe_base = probe_base or limit
                ratio, probe_x = merges / limit, limit / probe_base
            rss_per_term = (m["peak_mib"] - m["rss_before_mib"]) * 2**20 / terms
            busy = sum(ph[f"{k}_occupancy"] * ph[f"{k}_s"] for k in ("scan", "absorb", "claims")) / m["seconds"]
            fmt = lambda x, f: format(x, f) if x is not None else "-"  # noqa: E731
            print(f"{name:13} {threads:3d} {m['peak_terms']:10d} {m['seconds']:8.3f} {m['cpu_seconds']:8.2f} "
                  f"{merges:9.3g} {ph['visited'] / m['seconds']:9.3g} {fmt(limit, '9.3g'):>9} "
                  f"{fmt(ratio and 100 * ratio, '7.1f'):>7}% {base / m['seconds']:8.2f} {fmt(probe_x, '7.2f'):>7} "
                  f"{100 * busy:4.0f}% "
                  f"{rss_per_term:7.1f} {m['sparse_key_bytes'] / max(m['terms'], 1):7.1f} {m['load']:5.2f}  "
                  f"{m['value']:+.8f}", flush=True)
        print(f"{'':13} {WORKLOADS[name][0]}; inline positions {ph['inline_positions']}, overflow share "
              f"{ph['overflow_share']}, emitted {ph['emitted']}, visited {ph['visited']}, exchange hit share "
              f"{ph['exchange_hit_share']}", flush=True)


if __name__ == "__main__":
    main()
