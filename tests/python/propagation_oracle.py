"""Independent references for Pauli and Majorana propagation: dense statevectors and density
matrices for small registers, and a slow dictionary-based propagator that mirrors the truncation
rules.

Conventions shared with the engine: qubit (or site) q is bit q of a basis-state index; a gate
with generator P and angle theta is U = exp(-i theta P / 2); a circuit acts on the state layer by
layer, gate by gate, in the order given, and a noise model acts after each layer. Majorana
monomials are Jordan-Wigner matrices: mode 2k is Z...Z X on site k, mode 2k+1 is Z...Z Y, the
strings covering the sites below k, and a mask S stands for i^(floor(|S|/2) mod 2) times the
product of its modes in ascending order.
"""

from __future__ import annotations

import math
import random
from dataclasses import dataclass
from typing import Callable

import numpy as np

from circuits import Circuit, Gate
from tarvex import (
    GateNoiseModel,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaTermSum,
    PauliPropagator,
    PauliString,
    PauliTermSum,
)

_I = np.eye(2, dtype=complex)
_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_Z = np.array([[1, 0], [0, -1]], dtype=complex)


# --- Pauli strings as (x, z) integer masks ----------------------------------------------------


def factor(x: int, z: int, q: int) -> str:
    return "IXZY"[((x >> q) & 1) | (((z >> q) & 1) << 1)]


def pauli_matrix(x: int, z: int, n: int) -> np.ndarray:
    """Dense matrix of the string; qubit 0 is the least significant index bit."""
    m = np.array([[1]], dtype=complex)
    for q in reversed(range(n)):
        m = np.kron(m, {"I": _I, "X": _X, "Y": _Y, "Z": _Z}[factor(x, z, q)])
    return m


def weight(x: int, z: int) -> int:
    return bin(x | z).count("1")


def multiply(gx: int, gz: int, tx: int, tz: int) -> tuple[int, int, int]:
    """P(g)·P(t) = i^k·P(g xor t), with Y = i·X·Z on every qubit."""

    def ycount(x, z):
        return bin(x & z).count("1")

    k = (ycount(tx, tz) + ycount(gx, gz) + 2 * bin(tx & gz).count("1") - ycount(gx ^ tx, gz ^ tz)) % 4
    return gx ^ tx, gz ^ tz, k


def anticommutes(gx: int, gz: int, tx: int, tz: int) -> bool:
    return (bin(gx & tz).count("1") + bin(gz & tx).count("1")) % 2 == 1


# --- Majorana monomials as integer mode masks -------------------------------------------------


def popcount(v: int) -> int:
    return bin(v).count("1")


def gamma_matrix(j: int, n: int) -> np.ndarray:
    k = j // 2
    m = np.array([[1]], dtype=complex)
    for q in reversed(range(n)):
        m = np.kron(m, _Z if q < k else (_X if j % 2 == 0 else _Y) if q == k else _I)
    return m


def majorana_matrix(mask: int, n: int) -> np.ndarray:
    m = np.eye(2**n, dtype=complex)
    for j in range(2 * n):
        if mask >> j & 1:
            m = m @ gamma_matrix(j, n)
    return (1j if (popcount(mask) // 2) % 2 else 1) * m


def majorana_multiply(g: int, t: int) -> tuple[int, int]:
    """M(g)·M(t) = i^k·M(g xor t): sorting the modes of g past the smaller ones of t."""
    crossings = sum(popcount(t & ((1 << m) - 1)) for m in range(g.bit_length()) if g >> m & 1)
    a = lambda s: (popcount(s) // 2) % 2  # noqa: E731
    return g ^ t, (a(g) + a(t) - a(g ^ t) + 2 * crossings) % 4


def majorana_anticommutes(g: int, t: int) -> bool:
    return (popcount(g) * popcount(t) - popcount(g & t)) % 2 == 1


def jordan_wigner_weight(mask: int, n: int) -> int:
    """Non-identity sites of the Pauli string: a site with one mode always, and a site with both
    modes or none when the modes above it are even, respectively odd, in number."""
    w = 0
    for k in range(n):
        here = (mask >> (2 * k)) & 3
        above = popcount(mask >> (2 * k + 2)) % 2
        w += here in (1, 2) or (here == 3 and not above) or (here == 0 and above)
    return w


class PauliOps:
    """The algebra the reference propagator runs on, with (x, z) keys."""

    @staticmethod
    def key(generator):
        return generator.x, generator.z

    @staticmethod
    def weight(key):
        return weight(*key)

    @staticmethod
    def anticommutes(g, t):
        return anticommutes(*g, *t)

    @staticmethod
    def multiply(g, t):
        rx, rz, k = multiply(*g, *t)
        return (rx, rz), k


@dataclass
class MajoranaOps:
    """Mask keys; weights on a register of n_sites sites."""

    n_sites: int

    @staticmethod
    def key(generator):
        return generator.modes

    def weight(self, key):
        return jordan_wigner_weight(key, self.n_sites)

    @staticmethod
    def anticommutes(g, t):
        return majorana_anticommutes(g, t)

    @staticmethod
    def multiply(g, t):
        return majorana_multiply(g, t)


def random_modes(rng: random.Random, modes: list[int], max_length: int) -> int:
    return sum(1 << m for m in rng.sample(modes, rng.randint(1, min(max_length, len(modes)))))


def random_majorana_circuit(
    rng: random.Random, n_sites: int, n_layers: int, gates_per_layer: int, *, clifford_share: float = 0.3,
    max_length: int = 4, modes: list[int] | None = None, register: int | None = None,
) -> Circuit:
    """Random rotations about monomials of up to max_length of `modes` (default all) on a
    register of `register` modes (default 2 n_sites)."""
    modes = list(range(2 * n_sites)) if modes is None else modes
    register = 2 * n_sites if register is None else register
    layers, idx = [], 0
    for _ in range(n_layers):
        layer = []
        for _ in range(gates_per_layer):
            angle = rng.choice(CLIFFORD_ANGLES) if rng.random() < clifford_share else rng.uniform(-math.pi, math.pi)
            layer.append(Gate(MajoranaMonomial(random_modes(rng, modes, max_length), register), angle, idx))
            idx += 1
        layers.append(layer)
    return Circuit(layers)


def random_majorana_observable(
    rng: random.Random, n_sites: int, n_terms: int, *, dtype="float64", max_length=4, modes=None, register=None
) -> MajoranaTermSum:
    modes = list(range(2 * n_sites)) if modes is None else modes
    register = 2 * n_sites if register is None else register
    obs = MajoranaTermSum(dtype=dtype)
    for _ in range(n_terms):
        obs.add(MajoranaMonomial(random_modes(rng, modes, max_length), register), rng.uniform(-1.0, 1.0))
    return obs


def majorana_dict(ts: MajoranaTermSum) -> dict[int, float]:
    out: dict[int, float] = {}
    for m, c in ts.items():
        out[m.modes] = out.get(m.modes, 0.0) + c
    return out


# --- random circuits and observables ----------------------------------------------------------

CLIFFORD_ANGLES = (math.pi / 2, -math.pi / 2, math.pi, 0.0)


def random_mask_pair(rng: random.Random, qubits: list[int], max_weight: int) -> tuple[int, int]:
    x = z = 0
    for q in rng.sample(qubits, rng.randint(1, min(max_weight, len(qubits)))):
        kind = rng.choice("XYZ")
        if kind in "XY":
            x |= 1 << q
        if kind in "ZY":
            z |= 1 << q
    return x, z


def random_circuit(
    rng: random.Random,
    n: int,
    n_layers: int,
    gates_per_layer: int,
    *,
    qubits: list[int] | None = None,
    register: int | None = None,
    clifford_share: float = 0.3,
    max_weight: int = 3,
) -> Circuit:
    """Random Pauli rotations on `qubits` (default 0..n-1) of a register of `register` qubits."""
    qubits = list(range(n)) if qubits is None else qubits
    register = n if register is None else register
    layers = []
    idx = 0
    for _ in range(n_layers):
        layer = []
        for _ in range(gates_per_layer):
            x, z = random_mask_pair(rng, qubits, max_weight)
            if rng.random() < clifford_share:
                angle = rng.choice(CLIFFORD_ANGLES)
            else:
                angle = rng.uniform(-math.pi, math.pi)
            layer.append(Gate(PauliString(x, z, register), angle, idx))
            idx += 1
        layers.append(layer)
    return Circuit(layers)


def random_observable(
    rng: random.Random, n: int, n_terms: int, *, qubits=None, register=None, dtype="float64", max_weight=3
) -> PauliTermSum:
    qubits = list(range(n)) if qubits is None else qubits
    register = n if register is None else register
    obs = PauliTermSum(dtype=dtype)
    for _ in range(n_terms):
        x, z = random_mask_pair(rng, qubits, max_weight)
        obs.add(PauliString(x, z, register), rng.uniform(-1.0, 1.0))
    return obs


def as_dict(ts: PauliTermSum) -> dict[tuple[int, int], float]:
    """Terms as {(x, z): coefficient}, merging equal strings."""
    out: dict[tuple[int, int], float] = {}
    for s, c in ts.items():
        out[(s.x, s.z)] = out.get((s.x, s.z), 0.0) + c
    return out


# --- dense references ---------------------------------------------------------------------------


def generator_matrix(generator, n: int) -> np.ndarray:
    if isinstance(generator, MajoranaMonomial):
        return majorana_matrix(generator.modes, n)
    return pauli_matrix(generator.x, generator.z, n)


def gate_unitary(g: Gate, n: int) -> np.ndarray:
    p = generator_matrix(g.generator, n)
    return math.cos(g.angle / 2) * np.eye(2**n) - 1j * math.sin(g.angle / 2) * p


def observable_matrix(terms: dict, n: int) -> np.ndarray:
    """Keys (x, z) are Pauli strings, int keys Majorana mode masks."""
    m = np.zeros((2**n, 2**n), dtype=complex)
    for key, c in terms.items():
        m += c * (majorana_matrix(key, n) if isinstance(key, int) else pauli_matrix(*key, n))
    return m


def circuit_unitary(circuit: Circuit, n: int) -> np.ndarray:
    u = np.eye(2**n, dtype=complex)
    for layer in circuit.layers:
        for g in layer:
            u = gate_unitary(g, n) @ u
    return u


def heisenberg_matrix(terms: dict, circuit: Circuit, n: int) -> np.ndarray:
    """U† O U for the whole circuit."""
    u = circuit_unitary(circuit, n)
    return u.conj().T @ observable_matrix(terms, n) @ u


def statevector_expectation(terms: dict, circuit: Circuit, n: int, initial_state: int = 0) -> float:
    psi = np.zeros(2**n, dtype=complex)
    psi[initial_state] = 1.0
    psi = circuit_unitary(circuit, n) @ psi
    return float(np.real(psi.conj() @ observable_matrix(terms, n) @ psi))


def _depolarize(rho: np.ndarray, n: int, q: int, lam: float) -> np.ndarray:
    """Single-qubit channel that scales X, Y and Z on qubit q by lam."""
    acc = rho.copy()
    for p in (_X, _Y, _Z):
        full = np.array([[1]], dtype=complex)
        for k in reversed(range(n)):
            full = np.kron(full, p if k == q else _I)
        acc += full @ rho @ full
    return lam * rho + (1 - lam) * acc / 4


def density_expectation(terms: dict, circuit: Circuit, n: int, damping: float, initial_state: int = 0) -> float:
    """Each layer: its gates, then exp(-damping) damping of every single-qubit Pauli factor (for
    Majorana monomials: per unit of Jordan-Wigner weight)."""
    rho = np.zeros((2**n, 2**n), dtype=complex)
    rho[initial_state, initial_state] = 1.0
    lam = math.exp(-damping)
    for layer in circuit.layers:
        for g in layer:
            u = gate_unitary(g, n)
            rho = u @ rho @ u.conj().T
        for q in range(n):
            rho = _depolarize(rho, n, q, lam)
    return float(np.real(np.trace(rho @ observable_matrix(terms, n))))


# --- slow reference propagator --------------------------------------------------------------------

EPS = 1e-9


@dataclass
class Reference:
    """Back-propagation over a dict, with the engine's truncation rules:

    - initial terms are admitted by weight and coefficient cutoff;
    - a branch is held back when |sin θ · c| is below the coefficient cutoff, dropped when its
      string is heavier than the weight cutoff, and a held-back branch is revived when the row it
      came from receives a branch in the same gate;
    - no criterion applies to a gate while fewer terms are live than `min_terms`;
    - a truncation plug-in's verdict replaces both cutoffs, for loading, branches and sweeps;
    - with a noise model, every layer is damped and then swept by the cutoffs;
    - a rotation with a vanishing cosine is applied as an exact Clifford map when batching is on
      and it does not change weights in a run that reads weights (its generator has weight 2 or
      more).

    `ops` is the algebra: PauliOps (keys (x, z)) or MajoranaOps (mask keys).
    """

    weight_cutoff: int | None = None
    coeff_cutoff: float | None = None
    min_terms: int | None = None
    damping: float | None = None
    batching: bool = True
    ops: object = PauliOps
    # A truncation plug-in's verdict keep(weight, |c|), which then decides alone.
    keep: object = None
    # Noise as factor(weight, layer_index), in place of uniform damping.
    factor: object = None

    def has_noise(self) -> bool:
        return self.damping is not None or self.factor is not None

    def weight_consumer(self) -> bool:
        return self.weight_cutoff is not None or self.has_noise() or self.keep is not None

    def admits(self, key, c) -> bool:
        if self.keep is not None:
            return self.keep(self.ops.weight(key), abs(c))
        if self.weight_cutoff is not None and self.ops.weight(key) > self.weight_cutoff:
            return False
        return self.coeff_cutoff is None or self.coeff_cutoff <= abs(c)

    def noise_factor(self, w: int, layer: int) -> float:
        return self.factor(w, layer) if self.factor is not None else math.exp(-self.damping * w)

    def run(self, terms: dict, circuit: Circuit) -> tuple[dict, list[int]]:
        store = {k: c for k, c in terms.items() if self.admits(k, c)}
        counts = []
        for layer_index, layer in enumerate(reversed(circuit.layers)):
            if self.has_noise():
                store = {k: c * self.noise_factor(self.ops.weight(k), layer_index) for k, c in store.items()}
                if self.weight_cutoff is not None or self.coeff_cutoff is not None or self.keep is not None:
                    store = {k: c for k, c in store.items() if self.admits(k, c)}
            for g in reversed(layer):
                if store:
                    self.gate(store, g)
                counts.append(len(store))
        return store, counts

    def gate(self, store: dict, g: Gate) -> None:
        ops, gk, th = self.ops, self.ops.key(g.generator), g.angle
        floor = self.min_terms is not None and len(store) < self.min_terms
        keep = None if floor else self.keep
        cut = None if floor or keep else self.coeff_cutoff
        wcut = None if floor or keep else self.weight_cutoff
        s, co = math.sin(th), math.cos(th)
        anti = [k for k in store if ops.anticommutes(gk, k)]
        if self.batching and abs(co) < EPS and not (self.weight_consumer() and ops.weight(gk) >= 2):
            # Exact Clifford map: the cosine part is dropped.
            old = {k: store.pop(k) for k in anti}
            for k, c in old.items():
                r, ph = ops.multiply(gk, k)
                store[r] = -[0, 1, 0, -1][ph] * s * c
            return
        if abs(s) < EPS:
            for k in anti:
                store[k] *= co
            return
        emitted, held = [], {}
        for k in anti:
            c = store[k]
            if cut is not None and abs(s * c) < cut:
                held[k] = c
            else:
                r, ph = ops.multiply(gk, k)
                d = -[0, 1, 0, -1][ph] * (c * s)
                if wcut is not None and ops.weight(r) > wcut:
                    pass
                elif (cut is not None and not abs(d) >= cut) or (keep is not None and not keep(ops.weight(r), abs(d))):
                    held[k] = c
                else:
                    emitted.append((r, d))
            store[k] = c * co
        touched = set()
        for key, d in emitted:
            if key in store:
                if key in held:
                    touched.add(key)
                store[key] += d
            else:
                store[key] = d
        for k in touched:
            r, ph = ops.multiply(gk, k)
            store[r] += -[0, 1, 0, -1][ph] * (held[k] * s)


# --- noise models through the Python protocols ---------------------------------------------------


class PerTermNoise(GateNoiseModel):
    """Uniform damping through the per-term protocol (turns Clifford batching off)."""

    def __init__(self, damping=0.0):
        self.damping = damping
        self.calls = 0

    def damping_factor_term(self, basis_kind, words, n_units, weight):
        self.calls += 1
        return math.exp(-self.damping * weight)


class WeightNoise(GateNoiseModel):
    def __init__(self, damping):
        self.damping = damping

    def damping_factor(self, term_weight, active_modes):
        return math.exp(-self.damping * term_weight)


# --- the two numerical propagators, for tests that hold for both -------------------------------


@dataclass(frozen=True)
class Algebra:
    """One numerical propagator with its random inputs and references; n counts units (qubits
    or sites), which is also the dense register size."""

    name: str
    propagator: type
    sizes: tuple[int, int]  # smallest and largest n of the random dense checks
    circuit: Callable  # (rng, n, n_layers=, gates_per_layer=, clifford_share=) -> Circuit
    observable: Callable  # (rng, n, n_terms, dtype=) -> term sum
    terms: Callable  # term sum -> {key: coefficient}
    ops: Callable  # n -> the Reference's algebra
    register: Callable  # a term -> the register it is read on, in units
    basis_kind: int  # as plug-ins and Python noise models receive it

    def __repr__(self):
        return self.name


PAULI = Algebra("pauli", PauliPropagator, (1, 7), random_circuit, random_observable, as_dict, lambda n: PauliOps,
                lambda s: s.n_qubits, 0)
MAJORANA = Algebra("majorana", MajoranaPropagator, (1, 4), random_majorana_circuit, random_majorana_observable,
                   majorana_dict, MajoranaOps, lambda m: m.n_modes // 2, 1)
ALGEBRAS = (PAULI, MAJORANA)
