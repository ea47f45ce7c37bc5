/*
 * Multiplies stored coefficients in place by noise factors, for numeric coefficient types only.
 * apply_noise picks a route from the resolved noise. A weight table goes through scale_by_weight,
 * and so does a layer kernel once it has been evaluated into layer_table. A key kernel goes
 * through scale_by_key, which hands rows to the plug-in in packed batches, and a Python callback
 * runs serially under its lock. The store-level functions give each partition to one
 * run_partitions job, sized by phase_work of the live terms, so the jobs share only the read-only
 * table or kernel.
 */
#pragma once
/// Noise scaling: every coefficient damped in place by a factor from a per-weight table or from
/// a noise plug-in per term. No row is ever added or removed here, even at a factor of 0.

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/engine/dispatch.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/sweep.h"
#include "core/engine/partition.h"
#include "core/policy/noise_resolver.h"
#include "core/policy/term_kernel.h"

namespace tarvex::engine {

template <class C, std::size_t W>
template <class A>
void Partition<C, W>::scale_by_weight(std::span<const double> table) {
  static_assert(Traits::numeric, "symbolic stores have no noise");
  const std::size_t n = rows();
  // The empty check comes first, so an empty table is rejected only when there are rows to scale.
  if (n == 0) return;
  TARVEX_CHECK(!table.empty(), "noise table is empty");
  TARVEX_CHECK(coeffs.size() >= n, "coefficient index out of range");
  // Weights past the table's end clamp to its last entry: with three entries, a weight of 7 reads
  // table[2].
  const std::size_t last = table.size() - 1;
  for (std::size_t r = 0; r < n; ++r) {
    runtime::checkpoint_every(r);
    // The weight of the stored key, not of its image under the store's pending frame.
    const std::uint32_t w = A::weight(index.row(static_cast<std::uint32_t>(r)), n_units);
    coeffs[r] = Traits::scale(coeffs[r], table[std::min<std::size_t>(w, last)]);
  }
}

template <class C, std::size_t W>
template <class A>
void Partition<C, W>::scale_by_key(const policy::NoiseKernel& kernel, std::uint32_t layer_index, std::uint32_t n_layers) {
  static_assert(Traits::numeric, "symbolic stores have no noise");
  const std::size_t n = rows();
  if (n == 0) return;
  TARVEX_CHECK(coeffs.size() >= n, "coefficient index out of range");
  // The buffers hold at most one chunk: a partition of 300 rows gets 300 slots when kPluginChunk
  // is larger.
  const std::size_t chunk = std::min(n, kPluginChunk);
  // Keys are packed back to back, W words each, so row i fills words[i*W] to words[i*W + W - 1].
  std::vector<std::uint64_t> words(chunk * W, 0);
  std::vector<std::uint32_t> weights(chunk, 0);
  std::vector<double> factors(chunk, 0.0);
  constexpr std::uint32_t kind = static_cast<std::uint32_t>(A::basis_kind);
  for (std::size_t start = 0; start < n; start += chunk) {
    runtime::checkpoint();
    // The last chunk may be short: 2500 rows in chunks of 1024 give counts of 1024, 1024 and 452.
    const std::size_t count = std::min(n - start, chunk);
    for (std::size_t i = 0; i < count; ++i) {
      const Key key = index.row(static_cast<std::uint32_t>(start + i));
      std::copy(key.words.begin(), key.words.end(), words.begin() + i * W);
      weights[i] = A::weight(key, n_units);
    }
    // The spans are cut to count, so the kernel never sees entries left over from a longer earlier
    // chunk.
    kernel.factor_batch(kind, std::span<const std::uint64_t>(words.data(), count * W), W,
                        std::span<const std::uint32_t>(weights.data(), count), n_units, layer_index, n_layers,
                        std::span<double>(factors.data(), count));
    // Factors are applied only after the batch returns, so a failing call leaves this chunk
    // unscaled while earlier chunks stay scaled.
    for (std::size_t i = 0; i < count; ++i) coeffs[start + i] = Traits::scale(coeffs[start + i], factors[i]);
  }
}

template <class C, std::size_t W>
template <class A>
void PartitionedStore<C, W>::scale_by_weight(std::span<const double> table) {
  run_partitions(partitions.size(), phase_work(live_terms()),
                 [&](std::size_t i) { partitions[i].template scale_by_weight<A>(table); });
}

template <class C, std::size_t W>
template <class A>
void PartitionedStore<C, W>::scale_by_key(const policy::NoiseKernel& kernel, std::uint32_t layer_index,
                                               std::uint32_t n_layers) {
  // One kernel is shared by every job, so factor_batch may run on several threads at once.
  run_partitions(partitions.size(), phase_work(live_terms()), [&](std::size_t i) {
    partitions[i].template scale_by_key<A>(kernel, layer_index, n_layers);
  });
}

template <class C, std::size_t W>
template <class A>
void PartitionedStore<C, W>::apply_noise(const policy::ResolvedNoise& noise, std::vector<double>& layer_table,
                                              std::uint32_t layer_index, std::uint32_t n_layers) {
  constexpr std::uint32_t kind = static_cast<std::uint32_t>(A::basis_kind);
  std::visit(
      [&](const auto& resolved) {
        using R = std::decay_t<decltype(resolved)>;
        if constexpr (std::is_same_v<R, policy::NoiseWeightTable>) {
          scale_by_weight<A>(resolved.factors);
        } else if constexpr (std::is_same_v<R, policy::NoiseLayerKernel>) {
          // n_units + 1 calls on this thread, whatever the store holds; workers only read.
          layer_table.clear();
          layer_table.reserve(n_units + 1);
          // No key words are set here: each call sees only the weight, layer and basis kind, one
          // call per weight from 0 to n_units.
          for (std::size_t w = 0; w <= n_units; ++w) {
            policy::TermView view;
            view.n_units = n_units;
            view.layer_index = layer_index;
            view.n_layers = n_layers;
            view.weight = static_cast<std::uint32_t>(w);
            view.basis_kind = kind;
            layer_table.push_back(resolved.kernel->factor(view));
          }
          // The table has n_units + 1 entries, so a clamp happens only for a weight above n_units.
          scale_by_weight<A>(layer_table);
        } else if constexpr (std::is_same_v<R, policy::NoiseKeyKernel>) {
          scale_by_key<A>(*resolved.kernel, layer_index, n_layers);
        } else {
          // A Python model: one locked pass on this thread, each factor applied before the next
          // call, so an error leaves the earlier terms scaled and the rest untouched. A cancelled
          // run stops before its next call: one call costs far more than the check.
          const policy::TermNoiseCallback& cb = *resolved.callback;
          // The whole loop over every partition runs inside a single locked call.
          cb.run_locked([&] {
            for (Partition<C, W>& p : partitions) {
              const std::size_t n = p.rows();
              TARVEX_CHECK(p.coeffs.size() >= n, "coefficient index out of range");
              for (std::size_t r = 0; r < n; ++r) {
                runtime::checkpoint();
                const Key key = p.index.row(static_cast<std::uint32_t>(r));
                policy::TermView view;
                // The pointer refers to the local key and is valid only for this row's factor
                // call.
                view.words = key.data();
                view.n_words = W;
                view.n_units = n_units;
                view.layer_index = layer_index;
                view.n_layers = n_layers;
                view.weight = A::weight(key, n_units);
                view.basis_kind = kind;
                p.coeffs[r] = CoeffTraits<C>::scale(p.coeffs[r], cb.factor(view));
              }
            }
          });
        }
      },
      noise);
}

}  // namespace tarvex::engine
