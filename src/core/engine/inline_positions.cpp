/*
 * Each function picks an inline position count: for numerical runs from the unit count or a weight
 * cutoff, for surrogate builds from the unit count alone.
 */
#include "core/engine/inline_positions.h"

#include <algorithm>

namespace tarvex::engine {

std::size_t numerical_inline_positions(std::uint64_t n_units, std::optional<std::uint32_t> weight_cutoff) noexcept {
  // Without a cutoff: two per unit, capped at 24 from 12 units on (5 units give 10).
  if (!weight_cutoff) return n_units >= 12 ? 24 : static_cast<std::size_t>(2 * n_units);
  if (*weight_cutoff == 0) return 1;
  // Two per allowed weight, capped at 32 (a cutoff of 3 gives 6; 16 or more gives 32).
  return static_cast<std::size_t>(std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(*weight_cutoff), 32));
}

std::size_t surrogate_inline_positions(std::uint64_t n_units) noexcept {
  if (n_units >= 12) return 24;
  // A register of no units is counted as one, giving 2.
  return static_cast<std::size_t>(2 * std::max<std::uint64_t>(n_units, 1));
}

}  // namespace tarvex::engine
