#include "pauli/engine.h"

#include <algorithm>
#include <bit>

namespace tarvex::pauli {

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
    tarvex::engine::throw_outside_register(gate_idx, "qubit", q, n_qubits);
  }
}

}  // namespace tarvex::pauli
