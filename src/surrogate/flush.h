#pragma once
/// The per-gate flush of a surrogate build over all partitions of its symbolic store:
/// simplification, pruning and the monomial count. The removal of zero and over-weight terms is
/// the store's retain sweep; when and in which order the steps run is the build's business.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "surrogate/simplify.h"
#include "surrogate/symbolic_store.h"

namespace tarvex::surrogate {

/// A frequency limit as the pruning takes it: clamped to 2^32 - 1.
inline std::optional<std::uint32_t> clamp_frequency(std::optional<std::uint64_t> frequency) noexcept {
  if (!frequency) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*frequency, 0xFFFFFFFFu));
}

/// Simplifies every coefficient. Each partition's coefficients are cut into at most `threads`
/// consecutive chunks (⌈n / threads⌉ each), simplified as separate batches in a parallel loop
/// nested in the partition's job; sharing is exploited within a chunk, not across chunks.
template <std::size_t W>
void simplify(SymbolicStore<W>& store, std::size_t threads, const SettleCheck* settle = nullptr);

/// Prunes every coefficient by frequency and magnitude, row by row within each partition. With a
/// tag (next_prune_tag, one per build: its limits never change), a root that an earlier call left
/// settled under the tag is skipped, and every settled result is tagged.
template <std::size_t W>
void prune(SymbolicStore<W>& store, std::optional<std::uint32_t> max_freq, std::optional<double> cutoff,
           std::uint16_t tag = 0);

/// Sum of the coefficients' monomial counts, saturating at 2^128 - 1.
template <std::size_t W>
u128 count_monomials(const SymbolicStore<W>& store);

}  // namespace tarvex::surrogate
