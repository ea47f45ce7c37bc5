#pragma once
/// Contraction of a Pauli term store against a matrix-product state.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/storage/term_rows.h"
#include "hybrid/mps.h"

namespace tarvex::hybrid {

/// Read-only view of a Pauli term store with 64-bit coefficients: a row's positions below
/// `plane_width` are the qubits of its x mask, the others (minus `plane_width`) those of its z mask.
using TermRows = storage::TermRows<double>;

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
