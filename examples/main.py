"""Kicked Ising dynamics on a square lattice, propagated in the Heisenberg picture.

Each Trotter step applies exp(-i θ_J/2 Z_i Z_j) on every lattice bond and exp(-i θ_h/2 X_i) on
every site. With θ_J = -π/2 the bond gates are Clifford rotations, which the engine folds into a
deferred Clifford frame instead of branching terms, so a lattice of more than a hundred qubits
propagates in seconds with a small coefficient cutoff. A 3x4 lattice is checked against an exact
statevector simulation first.
"""

import math
import time

import numpy as np

import tarvex


class Gate:
    def __init__(self, generator, angle):
        self.generator = generator
        self.angle = angle


class Circuit:
    def __init__(self, layers):
        self.layers = layers


def square_lattice(rows, cols):
    site = lambda r, c: r * cols + c  # noqa: E731
    bonds = [(site(r, c), site(r, c + 1)) for r in range(rows) for c in range(cols - 1)]
    bonds += [(site(r, c), site(r + 1, c)) for r in range(rows - 1) for c in range(cols)]
    return rows * cols, bonds


def kicked_ising(n, bonds, steps, theta_j, theta_h):
    layers = []
    for _ in range(steps):
        layers.append([Gate(tarvex.PauliString(0, (1 << i) | (1 << j), n), theta_j) for i, j in bonds])
        layers.append([Gate(tarvex.PauliString(1 << q, 0, n), theta_h) for q in range(n)])
    return Circuit(layers)


def exact_z(n, circuit, qubit):
    """⟨Z_qubit⟩ after the circuit on |0…0⟩, by a statevector of 2^n amplitudes."""
    idx = np.arange(2**n)
    parity = lambda m: np.array([bin(v).count("1") & 1 for v in (idx & m)])  # noqa: E731
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1.0
    for layer in circuit.layers:
        for g in layer:
            x, z = g.generator.x, g.generator.z
            y = bin(x & z).count("1")
            # P|b⟩ = i^y (-1)^{b·z} |b ⊕ x⟩ with Y = iXZ on every qubit.
            p_psi = np.empty_like(psi)
            p_psi[idx ^ x] = (1j**y) * (1 - 2 * parity(z)) * psi
            psi = math.cos(g.angle / 2) * psi - 1j * math.sin(g.angle / 2) * p_psi
    return float(np.real(np.vdot(psi, (1 - 2 * parity(1 << qubit)) * psi)))


def main():
    theta_j, theta_h = -math.pi / 2, 0.7

    n, bonds = square_lattice(3, 4)
    centre = 5
    circuit = kicked_ising(n, bonds, 4, theta_j, theta_h)
    obs = tarvex.PauliTermSum({tarvex.PauliString(0, 1 << centre, n): 1.0})
    print(f"3x4 lattice ({n} qubits), <Z_{centre}> after 4 Trotter steps:")
    print(f"  exact statevector        {exact_z(n, circuit, centre):+.12f}")
    for cutoff in (None, 1e-3):
        truncation = tarvex.CoefficientTruncator(cutoff) if cutoff else None
        got = tarvex.PauliPropagator(truncation=truncation).expectation_value(obs, circuit).expectation_value
        label = f"tarvex, cutoff {cutoff:g}" if cutoff else "tarvex, untruncated"
        print(f"  {label:24} {got:+.12f}")

    rows, cols, cutoff = 11, 11, 3e-4
    n, bonds = square_lattice(rows, cols)
    centre = (rows // 2) * cols + cols // 2
    print(f"\n{rows}x{cols} lattice ({n} qubits), <Z_{centre}> with coefficient cutoff {cutoff:g}:")
    propagator = tarvex.PauliPropagator(truncation=tarvex.CoefficientTruncator(cutoff), progress_bar=True)
    obs = tarvex.PauliTermSum({tarvex.PauliString(0, 1 << centre, n): 1.0})
    results = []
    start = time.perf_counter()
    for steps in range(1, 9):
        circuit = kicked_ising(n, bonds, steps, theta_j, theta_h)
        t0 = time.perf_counter()
        res = propagator.expectation_value(obs, circuit)
        results.append((steps, res.expectation_value, max(res.n_terms), time.perf_counter() - t0))
    for steps, value, terms, took in results:
        print(f"  step {steps}: <Z> = {value:+.6f}   {terms:9d} terms at most   {took:6.2f} s")
    print(f"  total {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
