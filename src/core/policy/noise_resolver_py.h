#pragma once
/// Turning a propagator's noise object into one run's `ResolvedNoise`.

#include <cstdint>
#include <optional>

#include "core/policy/noise_resolver.h"
#include "ext/py.h"

namespace tarvex::policy {

/// Resolves `noise` (null or None: no noise) for a register of n_units units
/// (basis_kind 0 Pauli, 1 Majorana). Call with the interpreter lock held. A Python error
/// raised while resolving (by the user's methods, a float conversion or an attribute
/// lookup) is left set and ErrorAlreadySet is thrown.
std::optional<ResolvedNoise> resolve_noise(PyObject* noise, std::uint64_t n_units, std::uint32_t basis_kind);

}  // namespace tarvex::policy
