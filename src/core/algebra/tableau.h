#pragma once
/// The deferred Clifford frame: rotations whose cosine vanishes map every term to one term, so
/// they are composed here instead of touching terms. Generators of later rotations are mapped
/// through the inverse rows; stored keys are mapped through the forward rows at read-out.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/strings.h"
#include "core/invariant.h"

namespace tarvex::algebra {

/// Image of one single-bit basis string: phi(B(e_i)) = sign * B(image), sign being +1.0 or -1.0.
template <std::size_t W>
struct TableauRow {
  BasisString<W> image;
  double sign = 1.0;
};

template <std::size_t W>
struct CliffordTableau {
  using Row = TableauRow<W>;

  /// Row i: the image of e_i under the frame's map (two rows per unit).
  std::vector<Row> forward;
  /// Row i: the image of e_i under the inverse map.
  std::vector<Row> inverse;
  /// Every forward row is exactly (e_i, +1.0): callers may skip the mapping.
  bool identity = true;

  /// The identity frame of no units.
  CliffordTableau() = default;

  /// The identity frame of n_units units (2 * n_units rows; rows past 64 * W have a zero image).
  explicit CliffordTableau(std::size_t n_units);

  /// The frame of one rotation exp(-i theta/2 B(P)) with |cos theta| < 1e-9: Q -> R^dag Q R.
  template <class A>
    requires Basis<A, W>
  static CliffordTableau from_rotation(std::size_t n_units, const BasisString<W>& generator, double theta) {
    TARVEX_CHECK(std::abs(std::cos(theta)) < 1e-9, "tableau rotation is not a quarter turn");
    CliffordTableau t(n_units);
    const auto ctx = A::template make_signed_gen_context<W>(generator, 1.0);
    // |cos theta| < 1e-9 makes sin theta exactly +-1.0, so every sign is exactly +-1.0 and a
    // frame that returns to the identity is recognised as such.
    const double s = std::sin(theta);
    const std::size_t n = t.forward.size() < BasisString<W>::kBits ? t.forward.size() : BasisString<W>::kBits;
    auto rotate = [&](std::size_t i) {
      const BasisString<W> e = BasisString<W>::single_bit(i);
      if (!A::anticommutes(ctx, e)) return;
      const auto [r, phase] = A::product(ctx, e);
      t.forward[i] = Row{r, -(phase.im * s)};
      t.inverse[i] = Row{r, phase.im * s};
    };
    if (A::probe_parity(ctx)) {
      for (std::size_t i = 0; i < n; ++i) rotate(i);
    } else {
      // e_i anticommutes with the generator only where the probe mask has bit i set, so the
      // other rows need no test: a local generator costs a few rows, not the whole register.
      const BasisString<W> mask = A::probe_mask(ctx);
      Positions<W>::for_each(mask, [&](std::uint32_t i) {
        if (i < n) rotate(i);
      });
    }
    t.refresh_identity();
    return t;
  }

  /// Maps s through a row list (forward rows for keys, inverse rows for generators). Bits of s
  /// without a row are dropped. Allocates nothing.
  template <class A>
    requires Basis<A, W>
  static Row apply_rows(std::span<const Row> rows, const BasisString<W>& s) {
    // Multiply the single-bit factors and their images on the left in the same order; the
    // frame's sign is the ratio of the two accumulated phases, which is +-1 for a Clifford map.
    BasisString<W> g, h;
    double z1re = 1.0, z1im = 0.0, z2re = 1.0, z2im = 0.0;
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < W; ++i) {
      std::uint64_t rest = s.words[i];
      while (rest) {
        const std::size_t p = 64 * i + static_cast<std::size_t>(std::countr_zero(rest));
        rest &= rest - 1;
        if (p >= n) return finish(h, z1re, z1im, z2re, z2im);  // ascending: no later bit has a row
        const auto [g2, f1] = A::product(A::template make_signed_gen_context<W>(BasisString<W>::single_bit(p), 1.0), g);
        g = g2;
        mul(z1re, z1im, f1.re, f1.im);
        const auto [h2, f2] = A::product(A::template make_signed_gen_context<W>(rows[p].image, 1.0), h);
        h = h2;
        mul(z2re, z2im, rows[p].sign * f2.re, rows[p].sign * f2.im);
      }
    }
    return finish(h, z1re, z1im, z2re, z2im);
  }

  /// Afterwards the forward map is other's map applied after this one's, and the inverse rows
  /// describe its inverse.
  ///
  /// Rows that other leaves alone are kept instead of mapped: a key touching no moved row of
  /// other.forward maps to itself with sign +1, and mapping e_i through this frame's inverse
  /// rows returns row i, exactly as apply_rows would. A fold then costs a few word operations
  /// per row plus one apply_rows per row that actually changes.
  template <class A>
    requires Basis<A, W>
  void compose(const CliffordTableau& other) {
    if (other.identity) return;
    if (&other == this) {  // rows are rewritten in place: fold a copy of itself
      const CliffordTableau copy = other;
      compose<A>(copy);
      return;
    }
    const std::span<const Row> other_forward(other.forward), old_inverse(inverse);
    const BasisString<W> moved = moved_bits(other_forward);
    std::size_t moved_words[W];
    std::size_t n_moved = 0;
    for (std::size_t w = 0; w < W; ++w)
      if (moved.words[w]) moved_words[n_moved++] = w;

    // Inverse rows that change are mapped over the old inverse rows before any row is written.
    std::vector<std::pair<std::size_t, Row>> changed;
    for (std::size_t i = 0; i < other.inverse.size(); ++i) {
      const Row& row = other.inverse[i];
      if (is_unit_row(row, i)) continue;
      const Row r = apply_rows<A>(old_inverse, row.image);
      changed.emplace_back(i, Row{r.image, r.sign * row.sign});
    }
    const std::size_t old_rows = inverse.size();
    inverse.resize(other.inverse.size());  // new rows map e_i past the old rows: (0, +1)
    // Nothing below allocates, so the frame is never left half-composed.
    for (std::size_t i = 0; i < old_rows && i < inverse.size(); ++i) inverse[i].sign = inverse[i].sign >= 0.0 ? 1.0 : -1.0;
    for (const auto& [i, row] : changed) inverse[i] = row;

    for (Row& row : forward) {
      std::uint64_t hit = 0;
      for (std::size_t j = 0; j < n_moved; ++j) hit |= row.image.words[moved_words[j]] & moved.words[moved_words[j]];
      if (hit == 0) continue;
      const Row r = apply_rows<A>(other_forward, row.image);
      row = Row{r.image, r.sign * row.sign};
    }
    refresh_identity();
  }

  /// Whether some row's image has another weight than its e_i, weights taken by the algebra on
  /// n_units units: for Pauli strings the qubits touched, for Majorana monomials the
  /// Jordan-Wigner weight (which a mode moved to another site changes, though it touches one
  /// site either way). For the tableau of one quarter turn this holds exactly when the generator
  /// has weight 2 or more; otherwise the turn keeps the weight of every string.
  template <class A>
    requires Basis<A, W>
  static bool changes_weight(std::span<const Row> rows, std::size_t n_units) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      BasisString<W> e;
      if (i < BasisString<W>::kBits) e.set(i);
      if (rows[i].image != e && A::weight(rows[i].image, n_units) != A::weight(e, n_units)) return true;
    }
    return false;
  }

  void refresh_identity();

 private:
  /// Row i is exactly (e_i, +1.0), i below 64 * W.
  static bool is_unit_row(const Row& row, std::size_t i) noexcept {
    if (i >= BasisString<W>::kBits || row.sign != 1.0) return false;
    std::uint64_t diff = 0;
    for (std::size_t w = 0; w < W; ++w) diff |= row.image.words[w] ^ (w == (i >> 6) ? std::uint64_t{1} << (i & 63) : 0);
    return diff == 0;
  }
  /// Bits whose row is not (e_p, +1.0), and bits without a row (apply_rows drops them).
  static BasisString<W> moved_bits(std::span<const Row> rows) noexcept {
    BasisString<W> m;
    for (std::size_t p = 0; p < BasisString<W>::kBits; ++p)
      if (p >= rows.size() || !is_unit_row(rows[p], p)) m.words[p >> 6] |= std::uint64_t{1} << (p & 63);
    return m;
  }
  static void mul(double& re, double& im, double b_re, double b_im) noexcept {
    const double r = re * b_re - im * b_im;
    im = re * b_im + im * b_re;
    re = r;
  }
  /// Sign of the real part of z2 / z1; a NaN ratio counts as negative.
  static Row finish(const BasisString<W>& h, double z1re, double z1im, double z2re, double z2im) noexcept {
    const double ratio = (z2re * z1re + z2im * z1im) / (z1re * z1re + z1im * z1im);
    return Row{h, ratio >= 0.0 ? 1.0 : -1.0};
  }
};

extern template struct CliffordTableau<1>;
extern template struct CliffordTableau<2>;
extern template struct CliffordTableau<4>;
extern template struct CliffordTableau<8>;
extern template struct CliffordTableau<16>;
extern template struct CliffordTableau<32>;
extern template struct CliffordTableau<64>;

}  // namespace tarvex::algebra
