#pragma once
/// Whole-sum operations of `PauliTermSum`: scaling, merging, the squared norm, truncation and
/// damping. They work on the stored rows in row order and keep the sum's precision: a float32
/// sum computes in 32-bit arithmetic wherever it stores a result.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/policy/truncators.h"
#include "pauli/termsum.h"

namespace tarvex::pauli {

/// Qubits with their x or z bit set, from the row's stored positions (a Y counts once).
std::uint32_t row_weight(const SparseRows& keys, std::size_t r);

/// Every coefficient times factor (a float32 sum first rounds factor to 32 bits).
void scale(PauliTermSum& sum, double factor);

/// Adds every row of other, in its row order, with add_raw in the common precision.
/// ValueError "cannot merge PauliTermSums with different dtypes", or the width error of a
/// string that does not fit this sum's keys, before any change.
void merge(PauliTermSum& sum, const PauliTermSum& other);

/// Sum of c·c in 64-bit arithmetic, row after row, from -0.0.
double norm_squared(const PauliTermSum& sum);

/// Rebuilds the sum with the rows for which keep(weight, |c| widened to 64 bits) is true,
/// in their order. If keep throws, the sum is left exactly as it was.
template <class Keep>
void retain_rows(PauliTermSum& sum, Keep&& keep);

/// The policy's cutoffs: weight ≤ weight_cutoff (when set) and coeff_cutoff ≤ |c|; a NaN
/// coefficient is removed. The live-term floor plays no part here.
void truncate(PauliTermSum& sum, const TruncationPolicySettings& policy);

/// Row r times exp((-damping)·w), w the row's weight, computed per row in 64 bits.
void damp_uniform(PauliTermSum& sum, double damping);

/// Row r times factors[r] (a float32 sum rounds each factor to 32 bits first).
void damp_rows(PauliTermSum& sum, std::span<const double> factors);

// ---- template definitions ----

namespace detail {
template <class C>
store::TermSum<C> kept_rows(const store::TermSum<C>& old, const std::vector<bool>& keep);
}

template <class Keep>
void retain_rows(PauliTermSum& sum, Keep&& keep) {
  // Every verdict is collected before anything is built, so a failing callback changes nothing.
  std::vector<bool> verdicts = sum.visit([&](const auto& s) {
    std::vector<bool> v;
    v.reserve(s.rows());
    for (std::size_t r = 0; r < s.rows(); ++r) {
      const double magnitude = static_cast<double>(std::fabs(s.coeffs[r]));
      v.push_back(static_cast<bool>(keep(row_weight(s.keys, r), magnitude)));
    }
    return v;
  });
  Storage rebuilt = sum.visit([&](const auto& s) { return Storage(detail::kept_rows(s, verdicts)); });
  sum = PauliTermSum::from_storage(std::move(rebuilt));
}

}  // namespace tarvex::pauli
