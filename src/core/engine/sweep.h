/*
 * Keeps, in each partition, only the rows a test accepts, with one parallel job per partition.
 * `PartitionedStore::reclaim` checks once per sweep whether the cutoff carries a truncation
 * kernel: with one, every row's verdict is collected from the kernel first and then replayed;
 * without one, each row goes to the run's admission test. `retain` runs a caller's own keep
 * predicate the same way. The kernel path reads its verdicts back by a running counter, so they
 * match their rows only if `Partition::reclaim` calls the predicate exactly once per row, in row
 * order.
 */
#pragma once
/// Truncation sweeps: every partition rebuilt with the rows a test keeps, either the run's
/// admission test or, when the run has a truncation plug-in, the plug-in's verdicts.

#include <algorithm>
#include <memory>

#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/partition.h"
#include "core/policy/term_kernel.h"

namespace tarvex::engine {

/// Plug-in calls go in chunks of at most this many consecutive rows.
inline constexpr std::size_t kPluginChunk = 1024;

// Gathers each row's key words, weight and coefficient magnitude into reused buffers one chunk at
// a time, asks the kernel for keep flags, and appends them to `decisions` in row order.
template <class C, std::size_t W>
template <class A>
RowCount Partition<C, W>::reclaim_by_kernel(const policy::TruncationKernel& kernel, std::uint32_t layer_index,
                                             std::uint32_t n_layers) {
  const std::size_t n = rows();
  // An empty partition reports zero counts and never calls the kernel.
  if (n == 0) return {};
  TARVEX_CHECK(coeffs.size() >= n, "coefficient index out of range");
  // For example, 2500 rows give a chunk of 1024 and batches of 1024, 1024 and 452; 300 rows give
  // one batch of 300.
  const std::size_t chunk = std::min(n, kPluginChunk);
  // Zero-filled once and reused without clearing: a kernel that leaves a flag unwritten
  // leaves what the previous chunk put there.
  std::vector<std::uint64_t> words(chunk * W, 0);
  std::vector<std::uint32_t> weights(chunk, 0);
  std::vector<double> magnitudes(chunk, 0.0);
  std::vector<std::uint8_t> keep_flags(chunk, 0);
  std::vector<bool> decisions;
  decisions.reserve(n);
  constexpr std::uint32_t kind = static_cast<std::uint32_t>(A::basis_kind);

  for (std::size_t start = 0; start < n; start += chunk) {
    runtime::checkpoint();
    const std::size_t count = std::min(n - start, chunk);
    for (std::size_t i = 0; i < count; ++i) {
      const Key key = index.row(static_cast<std::uint32_t>(start + i));
      // Row i of the chunk occupies words[i*W, i*W+W), the flat layout that `keep_batch` receives
      // with W as its stride.
      std::copy(key.words.begin(), key.words.end(), words.begin() + i * W);
      weights[i] = A::weight(key, n_units);
      magnitudes[i] = Traits::magnitude(coeffs[start + i]);
    }
    const bool answered = kernel.keep_batch(kind, std::span<const std::uint64_t>(words.data(), count * W), W,
                                            std::span<const std::uint32_t>(weights.data(), count), n_units,
                                            std::span<const double>(magnitudes.data(), count), layer_index, n_layers,
                                            std::span<std::uint8_t>(keep_flags.data(), count));
    // `keep_batch` either fills flags for the whole chunk or returns false, and then each row of
    // the same chunk is asked through `keep` one at a time.
    if (answered) {
      for (std::size_t i = 0; i < count; ++i) decisions.push_back(keep_flags[i] != 0);
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        policy::TermView view;
        // The view points into the `words` buffer, which the next chunk overwrites.
        view.words = words.data() + i * W;
        view.n_words = W;
        view.n_units = n_units;
        view.layer_index = layer_index;
        view.n_layers = n_layers;
        view.weight = weights[i];
        view.basis_kind = kind;
        decisions.push_back(kernel.keep(view, magnitudes[i]));
      }
    }
  }
  std::size_t next = 0;
  // The counter runs from the first row, so `decisions[k]` is the verdict for row k.
  return reclaim([&](const Key&, const C&) { return decisions[next++]; });
}

template <class C, std::size_t W>
RowCount PartitionedStore<C, W>::retain(typename Partition<C, W>::Keep keep) {
  return for_each_partition(partitions.size(), [&](std::size_t i) { return partitions[i].reclaim(keep); });
}

template <class C, std::size_t W>
template <class A>
RowCount PartitionedStore<C, W>::reclaim(const EmitCutoff& cutoff) {
  const policy::TruncationKernel* kernel = cutoff.kernel.get();
  const std::size_t units = n_units;
  const std::uint64_t work = phase_work(live_terms() * kMergeWeight);
  return for_each_partition(partitions.size(), work, [&](std::size_t i) -> RowCount {
    Partition<C, W>& p = partitions[i];
    // The layer index and layer count go only to the kernel; the admission test below sees just
    // the key, the unit count and the coefficient.
    if (kernel != nullptr) return p.template reclaim_by_kernel<A>(*kernel, cutoff.layer_index, cutoff.n_layers);
    return p.reclaim([&](const Key& key, const C& c) { return cutoff.template admits_initial<A>(key, units, c); });
  });
}

}  // namespace tarvex::engine
