#include "pauli/engine.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/errors.h"

namespace tarvex::pauli::engine {

void check_register(const PauliString& generator, std::uint64_t gate_idx, std::uint64_t n_qubits) {
  if (n_qubits == 0) return;
  // Only qubits below the generator's own count act: the conversion to basis strings cuts there.
  const std::uint64_t acting = generator.n_qubits;
  if (acting <= n_qubits) return;
  const auto xs = generator.x.words(), zs = generator.z.words();
  const std::size_t n_words = std::max(xs.size(), zs.size());
  for (std::size_t j = static_cast<std::size_t>(n_qubits / 64); j < n_words; ++j) {
    std::uint64_t w = (j < xs.size() ? xs[j] : 0) | (j < zs.size() ? zs[j] : 0);
    const std::uint64_t first = 64 * static_cast<std::uint64_t>(j);
    if (first < n_qubits) w &= ~std::uint64_t{0} << (n_qubits - first);
    if (w == 0) continue;
    const std::uint64_t q = first + static_cast<std::uint64_t>(std::countr_zero(w));
    if (q >= acting) return;
    throw ValueError("tarvex: gate " + std::to_string(gate_idx) + " acts on qubit " + std::to_string(q) +
                     " outside the observable's " + std::to_string(n_qubits) + " qubits");
  }
}

template <class C>
std::optional<RunOutput<C>> run(std::span<const std::pair<PauliString, double>> terms, const Layers& layers,
                                const RunSettings& settings) {
  const std::uint64_t n = settings.n_qubits;
  if (n > kMaxDispatchQubits) return std::nullopt;
  std::uint64_t idx = 0;
  for (const auto& layer : layers)
    for (const Gate& g : layer) check_register(g.generator, idx++, n);
  return dispatch_width(width_for_units(n), [&]<std::size_t W>() -> RunOutput<C> {
    return detail::run_width<C, W>(terms, layers, settings);
  });
}

template std::optional<RunOutput<float>> run<float>(std::span<const std::pair<PauliString, double>>, const Layers&,
                                                    const RunSettings&);
template std::optional<RunOutput<double>> run<double>(std::span<const std::pair<PauliString, double>>,
                                                      const Layers&, const RunSettings&);

}  // namespace tarvex::pauli::engine
