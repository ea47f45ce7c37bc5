"""Throughput benchmarks of the numerical propagators (run by hand: `make bench`).

Each workload runs in a fresh interpreter, once on one thread and once on every CPU, and reports
the final number of terms, gates per second, term branches per second (rows visited by the
rotation scans), the process's peak memory and the speed-up of all threads over one.

    .venv/bin/python bench/bench.py [--only NAME] [--threads N]
"""

import argparse
import json
import math
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

# The tests' circuit classes: what the propagators read of a circuit is defined once.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from circuits import Circuit, Gate  # noqa: E402

WORKLOADS = {
    # name: (description, builder, keyword arguments)
    "ising-1d": ("kicked Ising chain, 130 qubits, 20 steps, cutoff 1e-3", "chain",
                 dict(n=130, steps=20, cutoff=1e-3)),
    "ising-2d": ("kicked Ising 8x8 lattice, 64 qubits, 8 steps, cutoff 1e-4", "lattice",
                 dict(rows=8, cols=8, steps=8, cutoff=1e-4)),
    "ising-2d-wide": ("kicked Ising 10x13 lattice, 130 qubits, 6 steps, cutoff 1e-4", "lattice",
                      dict(rows=10, cols=13, steps=6, cutoff=1e-4)),
    "random": ("random weight-1..3 rotations, 30 qubits, 600 gates, cutoff 3e-5", "random",
               dict(n=30, gates=600, cutoff=3e-5)),
    "clifford": ("two-qubit rotations, 90% quarter turns, 60 qubits, 1200 gates, cutoff 1e-4", "clifford",
                 dict(n=60, gates=1200, cutoff=1e-4)),
    "fermions": ("Majorana hopping and pair terms, 64 sites, 12 steps, cutoff 1e-5", "fermions",
                 dict(n=64, steps=12, cutoff=1e-5)),
}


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
    if kind in ("chain", "lattice"):
        if kind == "chain":
            n = args["n"]
            bonds = [(i, i + 1) for i in range(n - 1)]
        else:
            r, c = args["rows"], args["cols"]
            n = r * c
            bonds = [(i * c + j, i * c + j + 1) for i in range(r) for j in range(c - 1)]
            bonds += [(i * c + j, (i + 1) * c + j) for i in range(r - 1) for j in range(c)]
        layers = []
        for _ in range(args["steps"]):
            layers.append([Gate(P(0, 1 << a | 1 << b, n), -math.pi / 2) for a, b in bonds])
            layers.append([Gate(P(1 << q, 0, n), 0.6) for q in range(n)])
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
        start = time.perf_counter()
        res = p.expectation_value(obs, circuit)
        took = time.perf_counter() - start
        with open(log) as f:
            phases = json.loads(f.read().splitlines()[-1])
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(dict(seconds=took, gates=gates, terms=res.n_terms[-1] if res.n_terms else 0,
                          visited=phases["visited"], emitted=phases["emitted"], peak_mib=peak_kib / 1024,
                          value=res.expectation_value)))


def measure(name, threads):
    out = subprocess.run([sys.executable, __file__, "--child", name, str(threads)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", choices=sorted(WORKLOADS))
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        run_one(a.child[0], int(a.child[1]))
        return
    print(f"{'workload':14} {'threads':>7} {'terms':>10} {'gates/s':>10} {'branches/s':>12} {'peak MiB':>9} "
          f"{'speed-up':>8}  value")
    for name in [a.only] if a.only else WORKLOADS:
        base = None
        for threads in sorted({1, a.threads}):
            m = measure(name, threads)
            base = base or m["seconds"]
            print(f"{name:14} {threads:7d} {m['terms']:10d} {m['gates'] / m['seconds']:10.0f} "
                  f"{m['visited'] / m['seconds']:12.3g} {m['peak_mib']:9.1f} {base / m['seconds']:8.2f}  "
                  f"{m['value']:+.8f}")
        print(f"{'':14} {WORKLOADS[name][0]}")


if __name__ == "__main__":
    main()
