#pragma once
/// The width-specific body of a numerical engine's entry; included by the files that instantiate
/// it, a few widths each (cmake/instances.cmake), so the driver instances compile in parallel.

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/emit_cutoff.h"
#include "core/engine/entry.h"
#include "core/engine/run_driver.h"
#include "core/storage/kept_blocks.h"
#include "core/storage/term_table.h"

namespace tarvex::engine {

template <class EngineTraits, class C, std::size_t W>
TermRunOutput<typename EngineTraits::Term, C> run_width(const storage::TermRows<C>& terms,
                                                const Layers<typename EngineTraits::Term>& layers,
                                                const RunSettings& settings) {
  using Term = typename EngineTraits::Term;
  const std::uint64_t n = settings.register_size;
  const EmitCutoff cutoff = EmitCutoff::from_config(*settings.truncation);

  return settings.pool->run([&]() -> TermRunOutput<Term, C> {
    // A pool of one makes and frees all of the run's blocks on this thread; in a larger one this
    // thread keeps only what it made (kept_blocks.h).
    const storage::detail::KeepBlocks keep(runtime::ThreadPool::current_threads() == 1 ? storage::detail::Keep::all
                                                                                       : storage::detail::Keep::own);
    const auto keys = keys_at_width<EngineTraits, W>(terms);
    const KeyLayers<C, W> gates = gates_at_width<EngineTraits, W>(layers, n == 0);

    auto run = run_at_width<typename EngineTraits::Algebra, C, W>(keys, gates, EngineTraits::units(n), runtime::ThreadPool::current_threads(),
                                                          cutoff, settings.noise, settings.initial_state,
                                                          settings.switches, settings.progress);

    TermRunOutput<Term, C> out;
    static_cast<RunSummary&>(out) = std::move(static_cast<RunSummary&>(run));
    if (run.final_terms) {
      // Keys go straight into rows, no Term built for a term the caller may never look at, in two
      // parallel passes: each row's hash and position count, then its positions in place.
      const auto& finals = *run.final_terms;
      const std::size_t rows = finals.size();
      storage::TermStore<C> store(storage::plane_words(n), n);
      const std::size_t words = store.words;
      std::vector<std::uint32_t> counts(rows);
      out.final_hashes.resize(rows);
      runtime::ThreadPool& pool = runtime::ThreadPool::current();
      constexpr std::size_t kRowsPerPiece = 4096;
      pool.for_each_range(rows, [&](std::size_t b, std::size_t e) {
        std::vector<std::uint64_t> planes(2 * words);
        const std::span<std::uint64_t> p0(planes.data(), words), p1(planes.data() + words, words);
        for (std::size_t i = b; i < e; ++i) {
          runtime::checkpoint_every(i);
          out.final_hashes[i] = EngineTraits::template planes<W>(finals[i].first, n, p0, p1);
          std::size_t bits = 0;
          for (const std::uint64_t w : planes) bits += static_cast<std::size_t>(std::popcount(w));
          counts[i] = static_cast<std::uint32_t>(bits);
        }
      }, kRowsPerPiece);
      const std::span<std::uint32_t> positions = store.append_blank_rows(counts);
      const std::span<const std::size_t> offsets = store.keys.offsets();
      pool.for_each_range(rows, [&](std::size_t b, std::size_t e) {
        std::vector<std::uint64_t> planes(2 * words);
        const std::span<std::uint64_t> p0(planes.data(), words), p1(planes.data() + words, words);
        for (std::size_t i = b; i < e; ++i) {
          runtime::checkpoint_every(i);
          (void)EngineTraits::template planes<W>(finals[i].first, n, p0, p1);
          const std::size_t written = storage::SparseRows::write_planes(p0, p1, store.keys.plane_bits(), positions.data() + (offsets[i] - offsets[0]));
          TARVEX_CHECK(written == counts[i], "final row's positions changed between passes");
          store.coeffs[i] = finals[i].second;
        }
      }, kRowsPerPiece);
      out.final_store = std::move(store);
    }
    return out;
  });
}

}  // namespace tarvex::engine
