#pragma once
/// How many key positions an operator index keeps inline per row, chosen once per run.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvex::engine {

/// Inline positions of a numerical run's operator indexes: sized from the weight cutoff when
/// there is one, else from the register (products in 64 bits, so a huge cutoff still gives 32).
std::size_t numerical_inline_positions(std::uint64_t n_units, std::optional<std::uint32_t> weight_cutoff) noexcept;
/// Inline positions of a surrogate build; its weight limit is not consulted.
std::size_t surrogate_inline_positions(std::uint64_t n_units) noexcept;

}  // namespace tarvex::engine
