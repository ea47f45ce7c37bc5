#pragma once
/// Whole-sum operations of the term sums: scaling, merging, the squared norm, truncation and
/// damping. They work on the stored rows in row order and keep the sum's precision: a float32
/// sum computes in 32-bit arithmetic wherever it stores a result.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/storage/term_table.h"

namespace tarvex::storage {

/// Every coefficient times factor (a float32 sum first rounds factor to 32 bits).
template <StoredTermBasis B>
void scale(TermTable<B>& sum, double factor);

/// Adds every row of other, in its row order, with add_raw in the common precision.
/// ValueError "cannot merge {Sum}s with different dtypes", or the width error of a term that
/// does not fit this sum's keys, before any change.
template <StoredTermBasis B>
void merge(TermTable<B>& sum, const TermTable<B>& other);

/// Sum of c·c in 64-bit arithmetic, row after row, from -0.0.
template <StoredTermBasis B>
double norm_squared(const TermTable<B>& sum);

/// Rebuilds the sum with the rows for which keep(weight, |c| widened to 64 bits) is true, in
/// their order. If keep throws, the sum is left exactly as it was.
template <StoredTermBasis B, class Keep>
void retain_rows(TermTable<B>& sum, Keep&& keep);

/// Keeps weight ≤ max_weight (when set) and min_coeff ≤ |c|; a NaN coefficient or cutoff drops
/// the row.
template <StoredTermBasis B>
void truncate(TermTable<B>& sum, std::optional<std::uint32_t> max_weight, double min_coeff);

/// Row r times exp((-damping)·w), w the row's weight, computed per row in 64 bits.
template <StoredTermBasis B>
void damp_uniform(TermTable<B>& sum, double damping);

/// Row r times factors[r] (a float32 sum rounds each factor to 32 bits first).
template <StoredTermBasis B>
void damp_rows(TermTable<B>& sum, std::span<const double> factors);

// ---- template definitions ----

namespace detail {
/// The rows whose verdict is true, copied as raw position runs (no term is decoded).
template <class C>
TermStore<C> kept_rows(const TermStore<C>& old, const std::vector<bool>& keep);
}  // namespace detail

template <StoredTermBasis B, class Keep>
void retain_rows(TermTable<B>& sum, Keep&& keep) {
  // Every verdict is collected before anything is built, so a failing callback changes nothing.
  std::vector<bool> verdicts = sum.visit([&](const auto& s) {
    std::vector<bool> v;
    v.reserve(s.rows());
    for (std::size_t r = 0; r < s.rows(); ++r) {
      const double magnitude = static_cast<double>(std::fabs(s.coeffs[r]));
      v.push_back(static_cast<bool>(keep(row_weight<B>(s, r), magnitude)));
    }
    return v;
  });
  Storage rebuilt = sum.visit([&](const auto& s) { return Storage(detail::kept_rows(s, verdicts)); });
  sum = TermTable<B>::from_storage(std::move(rebuilt));
}

}  // namespace tarvex::storage
