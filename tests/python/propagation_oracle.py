"""Independent references for Pauli propagation: dense statevectors and density matrices for
small registers, and a slow dictionary-based propagator that mirrors the truncation rules.

Conventions shared with the engine: qubit q is bit q of a basis-state index; a gate with
generator P and angle theta is U = exp(-i theta P / 2); a circuit acts on the state layer by
layer, gate by gate, in the order given, and a noise model acts after each layer.
"""

from __future__ import annotations

import math
import random
from dataclasses import dataclass, field

import numpy as np

from tarvex import PauliString, PauliTermSum

_I = np.eye(2, dtype=complex)
_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_Z = np.array([[1, 0], [0, -1]], dtype=complex)


@dataclass
class Gate:
    generator: PauliString
    angle: float
    qiskit_gate_idx: int | None = None


@dataclass
class Circuit:
    layers: list = field(default_factory=list)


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


def gate_unitary(g: Gate, n: int) -> np.ndarray:
    p = pauli_matrix(g.generator.x, g.generator.z, n)
    return math.cos(g.angle / 2) * np.eye(2**n) - 1j * math.sin(g.angle / 2) * p


def observable_matrix(terms: dict[tuple[int, int], float], n: int) -> np.ndarray:
    m = np.zeros((2**n, 2**n), dtype=complex)
    for (x, z), c in terms.items():
        m += c * pauli_matrix(x, z, n)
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
    """Each layer: its gates, then exp(-damping) damping of every single-qubit Pauli factor."""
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
      and it does not change weights in a run that reads weights.
    """

    weight_cutoff: int | None = None
    coeff_cutoff: float | None = None
    min_terms: int | None = None
    damping: float | None = None
    batching: bool = True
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
            return self.keep(weight(*key), abs(c))
        if self.weight_cutoff is not None and weight(*key) > self.weight_cutoff:
            return False
        return self.coeff_cutoff is None or self.coeff_cutoff <= abs(c)

    def noise_factor(self, w: int, layer: int) -> float:
        return self.factor(w, layer) if self.factor is not None else math.exp(-self.damping * w)

    def run(self, terms: dict, circuit: Circuit) -> tuple[dict, list[int]]:
        store = {k: c for k, c in terms.items() if self.admits(k, c)}
        counts = []
        for layer_index, layer in enumerate(reversed(circuit.layers)):
            if self.has_noise():
                store = {k: c * self.noise_factor(weight(*k), layer_index) for k, c in store.items()}
                if self.weight_cutoff is not None or self.coeff_cutoff is not None or self.keep is not None:
                    store = {k: c for k, c in store.items() if self.admits(k, c)}
            for g in reversed(layer):
                if store:
                    self.gate(store, g)
                counts.append(len(store))
        return store, counts

    def gate(self, store: dict, g: Gate) -> None:
        gx, gz, th = g.generator.x, g.generator.z, g.angle
        floor = self.min_terms is not None and len(store) < self.min_terms
        keep = None if floor else self.keep
        cut = None if floor or keep else self.coeff_cutoff
        wcut = None if floor or keep else self.weight_cutoff
        s, co = math.sin(th), math.cos(th)
        anti = [k for k in store if anticommutes(gx, gz, *k)]
        if self.batching and abs(co) < EPS and not (self.weight_consumer() and weight(gx, gz) >= 2):
            # Exact Clifford map: the cosine part is dropped.
            old = {k: store.pop(k) for k in anti}
            for k, c in old.items():
                rx, rz, ph = multiply(gx, gz, *k)
                store[(rx, rz)] = -[0, 1, 0, -1][ph] * s * c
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
                rx, rz, ph = multiply(gx, gz, *k)
                d = -[0, 1, 0, -1][ph] * (c * s)
                if wcut is not None and weight(rx, rz) > wcut:
                    pass
                elif (cut is not None and not abs(d) >= cut) or (keep is not None and not keep(weight(rx, rz), abs(d))):
                    held[k] = c
                else:
                    emitted.append(((rx, rz), d))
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
            rx, rz, ph = multiply(gx, gz, *k)
            store[(rx, rz)] += -[0, 1, 0, -1][ph] * (held[k] * s)
