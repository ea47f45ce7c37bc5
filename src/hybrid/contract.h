#pragma once
/// Contraction of a Pauli term store against a matrix-product state.

#include <cstddef>
#include <cstdint>
#include <span>

#include "hybrid/mps.h"

namespace tarvex::hybrid {

/// Read-only view of a Pauli term store with 64-bit coefficients: row m owns
/// positions[offsets[m] .. offsets[m+1]), ascending; those below `plane_width` are the qubits
/// of its x mask, the others (minus `plane_width`) those of its z mask.
struct TermRows {
  std::span<const std::size_t> offsets;  // row count + 1 entries, the first 0
  std::span<const std::uint32_t> positions;
  std::uint64_t plane_width = 64;
  std::span<const double> coeffs;  // at least one per row

  std::size_t rows() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
};

/// Below this many rows the sum runs on the calling thread.
inline constexpr std::size_t kParallelRows = 512;

/// c_m · ⟨Ψ|P_m|Ψ⟩ of row m, unnormalised. Qubits at or beyond the last site are left out.
Complex contract_term(const TermRows& terms, std::size_t m, const Mps& mps, const Environments& env);

/// Σ_m c_m · ⟨Ψ|P_m|Ψ⟩ over every row; from kParallelRows rows on, on the process-wide pool
/// (or the pool the caller already works for).
Complex hybrid_expectation_sum(const TermRows& terms, const Mps& mps, const Environments& env);

/// Re(s / norm), with NaN or an infinity for a zero norm.
double normalised_real(Complex s, Complex norm) noexcept;

}  // namespace tarvex::hybrid
