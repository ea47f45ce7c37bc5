#pragma once
/// Python integers as bit masks, and gate angles.

#include "core/algebra/bitset.h"
#include "ext/py.h"

namespace tarvex::ext {

/// Through the int's own `bit_length` and `to_bytes`, so error classes are the interpreter's.
algebra::Bitset pyint_to_bitset(PyObject* obj);

/// A new non-negative Python int through `int.from_bytes(..., "little")`.
Ref bitset_to_pyint(const algebra::Bitset& bits);

/// The gate's `angle` attribute as a double (float exactly, else the float protocol).
double extract_gate_angle(PyObject* gate);

}  // namespace tarvex::ext
