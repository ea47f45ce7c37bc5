"""The line formats of the gate log, as regular expressions over its exact text."""

import re

GATE_RE = re.compile(
    r'\{"event":"gate","gate_idx":(\d+),"layer_idx":(\d+),"qiskit_gate_idx":(\d+|null),"terms":(\d+),'
    r'"ms_per_gate":(-?\d\.\d{3}e-?\d+)\}$'
)
TRUNC_RE = re.compile(
    r'\{"event":"truncation","gate_idx":(\d+),"layer_idx":(\d+),"qiskit_gate_idx":(\d+|null),'
    r'"trigger":"emit","truncation_model":"emit_gate","terms_before":(\d+),"terms_after":(\d+),'
    r'"terms_gained":(\d+),"terms_discarded":(\d+),"discarded_coeff_l1":(-?\d\.\d{6}e-?\d+),'
    r'"discarded_coeff_max":(-?\d\.\d{6}e-?\d+),"weight_cutoff":(\d+|null),"coeff_cutoff":(-?\d\.\d{6}e-?\d+),'
    r'"elapsed_ms":(-?\d\.\d{3}e-?\d+)\}$'
)
F4 = r"(\d+\.\d{4}|NaN)"
E6 = r"(\d\.\d{6}e-?\d+)"
PHASES_RE = re.compile(
    r'\{"event":"engine_phases","partitions":(\d+),"scan_s":' + E6 + r',"absorb_s":' + E6 + r',"claims_s":' + E6
    + r',"scan_occupancy":' + F4 + r',"absorb_occupancy":' + F4 + r',"claims_occupancy":' + F4
    + r',"terms":(\d+),"inline_positions":(\d+),"overflow_rows":(\d+),"overflow_share":' + F4
    + r',"visited":(\d+),"emitted":(\d+),"declined":(\d+),"emitted_share":' + F4 + r',"declined_share":' + F4
    + r',"exchange_hits":(\d+),"exchange_hit_share":' + F4 + r"\}$"
)


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n") and b" " not in data
    return data.decode("ascii").splitlines()
