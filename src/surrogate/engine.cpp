/*
 * Instantiates build for the Pauli and Majorana engines. build turns the runtime settings.width
 * into a compile-time W through dispatch_width and forwards to build_width at that W.
 */
#include "surrogate/engine.h"

namespace tarvex::surrogate {

template <class EngineTraits>
BuildOutput build(std::span<const std::pair<typename EngineTraits::Term, double>> terms,
                  const Layers<typename EngineTraits::Term>& layers, const BuildSettings& settings) {
  return algebra::dispatch_width(settings.width, [&]<std::size_t W>() -> BuildOutput {
    return detail::build_width<EngineTraits, W>(terms, layers, settings);
  });
}

// These two explicit instantiations match the extern declarations in the header, so other files
// link against them instead of compiling their own.
template BuildOutput build<pauli::PauliEngineTraits>(std::span<const std::pair<pauli::PauliString, double>>,
                                        const Layers<pauli::PauliString>&, const BuildSettings&);
template BuildOutput build<majorana::MajoranaEngineTraits>(std::span<const std::pair<majorana::MajoranaMonomial, double>>,
                                           const Layers<majorana::MajoranaMonomial>&, const BuildSettings&);

}  // namespace tarvex::surrogate
