#include "surrogate/engine.h"

namespace tarvex::surrogate {

template <class Spec>
BuildOutput build(std::span<const std::pair<typename Spec::Term, double>> terms,
                  const Layers<typename Spec::Term>& layers, const BuildSettings& settings) {
  return algebra::dispatch_width(settings.width, [&]<std::size_t W>() -> BuildOutput {
    return detail::build_width<Spec, W>(terms, layers, settings);
  });
}

template BuildOutput build<pauli::PauliEngine>(std::span<const std::pair<pauli::PauliString, double>>,
                                        const Layers<pauli::PauliString>&, const BuildSettings&);
template BuildOutput build<majorana::MajoranaEngine>(std::span<const std::pair<majorana::MajoranaMonomial, double>>,
                                           const Layers<majorana::MajoranaMonomial>&, const BuildSettings&);

}  // namespace tarvex::surrogate
