#pragma once
/// The width-specific body of a numerical engine's entry; included by the files that instantiate
/// it, a few widths each (cmake/instances.cmake), so the driver instances compile in parallel.

#include "core/engine/emit_cutoff.h"
#include "core/engine/entry.h"
#include "core/engine/run_driver.h"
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
    const auto keys = keys_at_width<EngineTraits, W>(terms);
    const KeyLayers<C, W> gates = gates_at_width<EngineTraits, W>(layers, n == 0);

    auto run = run_at_width<typename EngineTraits::Algebra, C, W>(keys, gates, EngineTraits::units(n), runtime::ThreadPool::current_threads(),
                                                          cutoff, settings.noise, settings.initial_state,
                                                          settings.switches, settings.progress);

    TermRunOutput<Term, C> out;
    static_cast<RunSummary&>(out) = std::move(static_cast<RunSummary&>(run));
    if (run.final_terms) {
      // Keys go straight into rows: no Term is built for a term the caller may never look at.
      storage::TermStore<C> store(storage::plane_words(n), n);
      out.final_hashes.reserve(run.final_terms->size());
      std::vector<std::uint64_t> planes(2 * store.words);
      const std::span<std::uint64_t> p0(planes.data(), store.words), p1(planes.data() + store.words, store.words);
      std::uint64_t row = 0;
      for (const auto& [key, c] : *run.final_terms) {
        runtime::checkpoint_every(row++);
        out.final_hashes.push_back(EngineTraits::template planes<W>(key, n, p0, p1));
        store.append_planes(p0, p1, c);
      }
      out.final_store = std::move(store);
    }
    return out;
  });
}

}  // namespace tarvex::engine
