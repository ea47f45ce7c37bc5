/*
 * Defines the flush steps for one width. simplify splits each partition into at most threads
 * chunks and checks for cancellation before each chunk. prune walks rows with a checkpoint every
 * 256, skips roots already settled under a nonzero tag, and tags newly settled ones.
 * count_monomials sums the coefficients' monomial counts.
 */
#pragma once
/// Definitions of the per-gate flush steps; included by the files that instantiate them, once
/// per width.

#include <algorithm>
#include <span>

#include "core/engine/dispatch.h"
#include "core/runtime/pool.h"
#include "surrogate/flush.h"
#include "surrogate/prune.h"
#include "surrogate/simplify.h"

namespace tarvex::surrogate {

template <std::size_t W>
void simplify(SymbolicStore<W>& store, std::size_t threads, const SettleCheck* settle) {
  const std::size_t t = std::max<std::size_t>(threads, 1);
  store.with_coeffs_mut([t, settle](std::span<SymbolicCoeff> coeffs) {
    const std::size_t n = coeffs.size();
    if (n == 0) return;
    // When threads exceeds n, chunks shrink to one coefficient. For example, n = 5 and t = 8 give
    // chunk 1 and 5 chunks.
    const std::size_t chunk = std::max<std::size_t>((n + t - 1) / t, 1);
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    runtime::ThreadPool::current().for_each(n_chunks, [&](std::size_t k) {
      // Each chunk starts at a cancellation point, so a cancel stops the loop between batches
      // rather than inside one.
      runtime::checkpoint();
      const std::size_t begin = k * chunk;
      simplify_batch(coeffs.subspan(begin, std::min(chunk, n - begin)), settle);
    });
  });
}

template <std::size_t W>
void prune(SymbolicStore<W>& store, std::optional<std::uint32_t> max_freq, std::optional<double> cutoff,
           std::uint16_t tag) {
  if (!max_freq && !cutoff) return;
  store.with_coeffs_mut([&](std::span<SymbolicCoeff> coeffs) {
    PruneScratch scratch;
    std::uint64_t done = 0;
    for (SymbolicCoeff& c : coeffs) {
      runtime::checkpoint_every<256>(done++);
      // Tag 0 means "no tag". The c test guards node() so an empty coefficient is never
      // dereferenced.
      if (tag != 0 && c && c.node()->pruned_under() == tag) continue;
      c.prune(max_freq, cutoff, scratch);
      // A root is tagged only when this prune left it settled, so an unsettled root is walked
      // again on the next flush.
      if (tag != 0 && c && scratch.settled) c.node()->set_pruned_under(tag);
    }
  });
}

template <std::size_t W>
u128 count_monomials(const SymbolicStore<W>& store) {
  return store.sum_coeffs([](const SymbolicCoeff& c) { return c.n_monomials(); });
}

}  // namespace tarvex::surrogate
