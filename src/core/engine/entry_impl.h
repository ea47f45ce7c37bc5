#pragma once
/// The width-specific body of a numerical engine's entry; included by the files that instantiate
/// it, a few widths each (cmake/instances.cmake), so the driver instances compile in parallel.

#include "core/engine/emit_cutoff.h"
#include "core/engine/entry.h"
#include "core/engine/run_driver.h"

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
      std::vector<std::pair<Term, C>> finals;
      finals.reserve(run.final_terms->size());
      for (const auto& [key, c] : *run.final_terms) finals.emplace_back(EngineTraits::template term<W>(key, n), c);
      out.final_terms = std::move(finals);
    }
    return out;
  });
}

}  // namespace tarvex::engine
