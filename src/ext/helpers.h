#pragma once
/// Python integers as bit masks, and gate angles.

#include "core/algebra/bitset.h"
#include "ext/py.h"

namespace tarvex::py {

/// Through the int's own `bit_length` and `to_bytes`, so error classes are the interpreter's.
Bitset pyint_to_bitset(PyObject* obj);

/// A new non-negative Python int through `int.from_bytes(..., "little")`.
Ref bitset_to_pyint(const Bitset& bits);

/// The gate's `angle` attribute as a double (float exactly, else the float protocol).
double extract_gate_param(PyObject* gate);

}  // namespace tarvex::py
