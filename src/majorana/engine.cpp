#include "majorana/engine.h"

#include <bit>

namespace tarvex::majorana {

void check_register(const MajoranaMonomial& generator, std::uint64_t gate_idx, std::uint64_t n_modes) {
  if (n_modes == 0) return;
  // Every mask bit acts: the conversion to basis strings keeps bits above the monomial's own count.
  const auto words = generator.modes.words();
  for (std::size_t j = static_cast<std::size_t>(n_modes / 64); j < words.size(); ++j) {
    std::uint64_t w = words[j];
    const std::uint64_t first = 64 * static_cast<std::uint64_t>(j);
    if (first < n_modes) w &= ~std::uint64_t{0} << (n_modes - first);
    if (w == 0) continue;
    tarvex::engine::throw_outside_register(gate_idx, "mode", first + static_cast<std::uint64_t>(std::countr_zero(w)),
                                           n_modes);
  }
}

}  // namespace tarvex::majorana
