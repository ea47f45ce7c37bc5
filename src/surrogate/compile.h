#pragma once
/// The end of a surrogate build: every stored term mapped through the pending Clifford frame,
/// valued against the initial basis state, and its coefficient compiled, partition by partition,
/// into one tape. Terms whose signed value is zero are dropped for good; no key survives.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "surrogate/symbolic_store.h"
#include "surrogate/tape.h"

namespace tarvex::surrogate {

/// The two halves of a compiled model: terms ordered by partition, then by row.
struct CompiledTerms {
  CompiledCoeff tape;
  std::vector<SurrogateTerm> terms;
};

/// Compiles the store, consuming its coefficients (every row is left holding zero). The initial
/// state has bit k of word k / 64 for unit k; missing words read as zero.
template <class A, std::size_t W>
CompiledTerms compile(SymbolicStore<W>& store, std::size_t n_units, std::span<const std::uint64_t> initial_state);

}  // namespace tarvex::surrogate
