/*
 * Implements the whole-sum operations directly on stored rows, visiting the precision that the sum
 * holds. row_weight reads a row's weight from its two sorted position runs without decoding. scale
 * and the damping functions rewrite coefficients in place. merge decodes the other sum's rows and
 * feeds them through add_raw. kept_rows copies selected raw rows so that retain_rows can rebuild
 * the sum and its index.
 */
#include "pauli/termsum_ops.h"

#include <cmath>

#include "core/errors.h"
#include "core/policy/noise.h"

namespace tarvex::pauli {

// A two-pointer walk over the x run and the z run counts their union, so a Y counts once. For
// example, with plane = 64 and positions {1, 3, 65, 66}, x = {1, 3} and z = {1, 2}. The walk
// matches 1, then steps past z 2, and the leftover x 3 gives w = 3.
std::uint32_t row_weight(const SparseRows& keys, std::size_t r) {
  const std::span<const std::uint32_t> pos = keys.row_positions(r);
  const std::uint32_t plane = static_cast<std::uint32_t>(keys.plane_bits());
  // Both runs are ascending: x positions first, then z positions offset by the plane size.
  std::size_t i = 0, j = 0;
  const std::size_t n = pos.size();
  while (j < n && pos[j] < plane) ++j;
  const std::size_t x_end = j;
  std::uint32_t w = 0;
  while (i < x_end && j < n) {
    const std::uint32_t x = pos[i], z = pos[j] - plane;
    ++w;
    if (x == z) {
      ++i;
      ++j;
    } else if (x < z) {
      ++i;
    } else {
      ++j;
    }
  }
  return w + static_cast<std::uint32_t>((x_end - i) + (n - j));
}

namespace {

template <class C>
using CoeffOf = typename std::decay_t<decltype(std::declval<C&>().coeffs)>::value_type;

}  // namespace

// factor is rounded to C once, and each product is computed in C.
void scale(PauliTermSum& sum, double factor) {
  sum.visit([&](auto& s) {
    using C = CoeffOf<decltype(s)>;
    const C f = static_cast<C>(factor);
    for (C& c : s.coeffs) c = c * f;
  });
}

void merge(PauliTermSum& sum, const PauliTermSum& other) {
  // Because the dtypes are checked before the visit, the std::get below finds the matching
  // alternative.
  if (sum.dtype() != other.dtype()) throw ValueError("cannot merge PauliTermSums with different dtypes");
  sum.visit([&](auto& s) {
    using C = CoeffOf<decltype(s)>;
    const auto& o = std::get<store::TermSum<C>>(other.storage);
    RowDecoder dec(o.words);
    // An empty sum of another register size is rebuilt for other's strings, which then all fit;
    // otherwise every string is checked before the first is added, so a refusal changes nothing.
    if (!(s.rows() == 0 && s.n_units != o.n_units)) {
      const std::uint32_t plane = static_cast<std::uint32_t>(o.keys.plane_bits());
      const std::uint64_t limit = 64 * static_cast<std::uint64_t>(s.words);
      for (std::size_t r = 0; r < o.rows(); ++r) {
        for (std::uint32_t p : o.keys.row_positions(r)) {
          // Only a row with a position beyond the width is decoded, and check_fits then throws for
          // it.
          if ((p < plane ? p : p - plane) >= limit) check_fits(dec.term(o, r), s.words);
        }
      }
    }
    // Coefficients pass in their own precision without conversion.
    for (std::size_t r = 0; r < o.rows(); ++r) add_raw<C>(s, sum.row_index, dec.term(o, r), o.coeffs[r]);
  });
}

double norm_squared(const PauliTermSum& sum) {
  return sum.visit([](const auto& s) {
    // Starting from −0.0, the first addend passes through unchanged, and an empty sum returns
    // −0.0.
    double total = -0.0;
    for (std::size_t r = 0; r < s.rows(); ++r) {
      const double c = static_cast<double>(s.coeffs[r]);
      total += c * c;
    }
    return total;
  });
}

// A NaN magnitude fails min_coeff <= magnitude, so such a row is removed. For example, with
// weight_cutoff = 2 and coeff_cutoff = 1e−3, a weight-3 row is dropped, and so is a weight-1 row
// with |c| = 5e−4.
void truncate(PauliTermSum& sum, const TruncationPolicySettings& policy) {
  const std::optional<std::uint32_t> max_weight = policy.weight_cutoff;
  const double min_coeff = policy.coeff_cutoff;
  retain_rows(sum, [&](std::uint32_t weight, double magnitude) {
    return (!max_weight || weight <= *max_weight) && min_coeff <= magnitude;
  });
}

void damp_uniform(PauliTermSum& sum, double damping) {
  sum.visit([&](auto& s) {
    using C = CoeffOf<decltype(s)>;
    for (std::size_t r = 0; r < s.rows(); ++r) {
      const double factor = uniform_damping_factor(damping, row_weight(s.keys, r));
      // float64 rows multiply in double. float32 rows round the factor to float and multiply in
      // float.
      if constexpr (std::is_same_v<C, double>) s.coeffs[r] = factor * s.coeffs[r];
      else s.coeffs[r] = s.coeffs[r] * static_cast<float>(factor);
    }
  });
}

void damp_rows(PauliTermSum& sum, std::span<const double> factors) {
  sum.visit([&](auto& s) {
    using C = CoeffOf<decltype(s)>;
    // factors must hold exactly one entry per row, in row order.
    TARVEX_CHECK(factors.size() == s.rows(), "one damping factor per row");
    for (std::size_t r = 0; r < s.rows(); ++r) {
      if constexpr (std::is_same_v<C, double>) s.coeffs[r] = factors[r] * s.coeffs[r];
      else s.coeffs[r] = s.coeffs[r] * static_cast<float>(factors[r]);
    }
  });
}

namespace detail {

// keep must have one entry per row of old. The copy keeps old's width and register size. Its row
// index is rebuilt afterwards by from_storage.
template <class C>
store::TermSum<C> kept_rows(const store::TermSum<C>& old, const std::vector<bool>& keep) {
  store::TermSum<C> fresh(old.words, old.n_units);
  for (std::size_t r = 0; r < old.rows(); ++r) {
    if (!keep[r]) continue;
    // Raw position runs: no string is decoded to copy a row.
    fresh.keys.push_positions(old.keys.row_positions(r));
    fresh.coeffs.push_back(old.coeffs[r]);
  }
  return fresh;
}

template store::TermSum<double> kept_rows<double>(const store::TermSum<double>&, const std::vector<bool>&);
template store::TermSum<float> kept_rows<float>(const store::TermSum<float>&, const std::vector<bool>&);

}  // namespace detail

}  // namespace tarvex::pauli
