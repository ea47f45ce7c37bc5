"""Circuits as the propagators read them, for the tests and the benchmarks.

A circuit is any object with `layers`: lists of gates in processing order. A gate has a
`generator` (a PauliString or MajoranaMonomial) and an `angle` in radians; the gate log copies its
`qiskit_gate_idx` when it is an int. A surrogate build also reads the circuit's `n_params` and each
gate's `param_index`: the circuit parameter that takes the place of the angle (None keeps the
angle).
"""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass
class Gate:
    generator: object
    angle: float = 0.0
    qiskit_gate_idx: object = None
    param_index: int | None = None


@dataclass
class Circuit:
    layers: list = field(default_factory=list)
    n_params: int = 0
