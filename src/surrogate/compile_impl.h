/*
 * Defines compile. For each partition, every row's key is mapped through the readout frame unless
 * the frame is the identity, and valued against the initial state as the frame sign times
 * A::trace. Only rows whose value exceeds 1e-15 in magnitude keep their coefficient in the
 * partition's compiled batch. The partition tapes are then merged into one, and each kept term's
 * root slot is shifted by its shard's offset, so terms keep partition-then-row order.
 */
#pragma once
/// The definition of compile; included by the files that instantiate it, once per algebra and
/// width.

#include <cmath>

#include "core/algebra/tableau.h"
#include "core/engine/partitioned_store.h"
#include "core/invariant.h"
#include "core/runtime/release_later.h"
#include "surrogate/compile.h"

namespace tarvex::surrogate {

template <class A, std::size_t W>
CompiledTerms compile(SymbolicStore<W>& store, std::size_t n_units, std::span<const std::uint64_t> initial_state) {
  struct Shard {
    CompiledBatch batch;
    std::vector<double> signs;
  };
  const algebra::FrameLookup<A, W> lookup = store.template readout_frame<A>();
  std::vector<Shard> shards = store.map_partitions([&](auto& part, const algebra::CliffordTableau<W>& frame) {
    Shard out;
    const std::size_t n = part.rows();
    // Guards the coeffs[r] reads below.
    TARVEX_CHECK(part.coeffs.size() >= n, "coefficient index out of range");
    std::vector<SymbolicCoeff> batch;
    for (std::size_t r = 0; r < n; ++r) {
      // On cancellation, the half-built batch goes to release_later instead of being destroyed on
      // this thread.
      if (runtime::cancel_requested()) {
        runtime::release_later(std::move(batch));
        throw runtime::Cancelled{};
      }
      algebra::BasisString<W> key = part.index.row(static_cast<std::uint32_t>(r));
      double sign = 1.0;
      if (!frame.identity) {
        const auto mapped = lookup.map(key);
        key = mapped.image;
        sign = mapped.sign;
      }
      const double value = sign * A::trace(key, initial_state, n_units);
      // The coefficient is taken from every row, kept or not, which is why every row is left
      // holding zero. A dropped one is destroyed at the end of the iteration.
      SymbolicCoeff c = part.coeffs[r].take();
      if (std::fabs(value) > 1e-15) {
        out.signs.push_back(value);
        batch.push_back(std::move(c));
      }
    }
    out.batch = compile_batch(std::move(batch));
    return out;
  });

  std::vector<CompiledCoeff> tapes;
  tapes.reserve(shards.size());
  std::size_t n_terms = 0;
  for (Shard& s : shards) {
    tapes.push_back(std::move(s.batch.tape));
    n_terms += s.signs.size();
  }
  auto [tape, offsets] = CompiledCoeff::merge_shards(std::move(tapes));
  CompiledTerms out;
  out.tape = std::move(tape);
  out.terms.reserve(n_terms);
  for (std::size_t k = 0; k < shards.size(); ++k) {
    const Shard& s = shards[k];
    for (std::size_t i = 0; i < s.signs.size(); ++i) {
      const std::uint64_t root = s.batch.roots[i];
      // kZeroSlot passes through unshifted, and any other root moves by its shard's offset. For
      // example, root 3 in a shard at offset 40 becomes 43.
      out.terms.push_back({s.signs[i], root == kZeroSlot ? kZeroSlot : root + offsets[k]});
    }
  }
  return out;
}

}  // namespace tarvex::surrogate
