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

/// A frame's forward rows as tables over fixed chunks of a key's bits, built once per read-out:
/// for every value of a chunk, the product of its bits' images in apply_rows' order (ascending
/// bits, each image multiplied on the left) and that product's phase. A key then costs a few
/// word operations per nonzero chunk instead of two products per bit, and gets apply_rows' image
/// and sign bit for bit: every phase on the way is an exact power of i, so multiplying the
/// chunks' products instead of the single factors regroups the same exact product.
///
/// Chunks are 8 bits up to W = 8 and 4 bits above, so a table stays within a few MB
/// (chunks x values x 2W words).
template <class A, std::size_t W>
  requires SplitPhase<A, W>
class FrameLookup {
 public:
  using Row = TableauRow<W>;
  static constexpr std::size_t kChunkBits = W <= 8 ? 8 : 4;
  static constexpr std::size_t kValues = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunksPerWord = 64 / kChunkBits;

  /// Tables of rows for about n_keys read-outs. Without tables (too few keys to pay for them, or
  /// a sign that is not exactly +-1.0, which the exponents below cannot carry) map calls
  /// apply_rows. rows must outlive the lookup.
  FrameLookup(std::span<const Row> rows, std::size_t n_keys) : rows_(rows) {
    const std::size_t n = rows.size() < BasisString<W>::kBits ? rows.size() : BasisString<W>::kBits;
    const std::size_t n_chunks = (n + kChunkBits - 1) / kChunkBits;
    // Building an entry costs about what mapping one bit does.
    if (n_chunks == 0 || n_keys < n_chunks * kValues / 4) return;
    for (std::size_t p = 0; p < n; ++p)
      if (rows[p].sign != 1.0 && rows[p].sign != -1.0) return;
    for (std::size_t p = 0; p < n; ++p) valid_.set(p);
    words_.assign(n_chunks * kValues * 2 * W, 0);
    exps_.assign(n_chunks * kValues, 0);
    std::vector<std::uint32_t> k_key(kValues), k_image(kValues);
    std::vector<BasisString<W>> masks(kValues), images(kValues);
    for (std::size_t c = 0; c < n_chunks; ++c) {
      k_key[0] = k_image[0] = 0;
      masks[0] = images[0] = BasisString<W>{};
      for (std::size_t v = 1; v < kValues; ++v) {
        // v is its highest bit times the chunk value below it, as apply_rows multiplies them.
        const std::size_t top = static_cast<std::size_t>(std::bit_width(v)) - 1, rest = v ^ (std::size_t{1} << top);
        const std::size_t p = c * kChunkBits + top;
        masks[v] = masks[rest];
        images[v] = images[rest];
        k_key[v] = k_key[rest];
        k_image[v] = k_image[rest];
        if (p < n) {  // bits without a row are dropped (and masked off every key)
          const auto [g, f1] = A::product(A::template make_signed_gen_context<W>(BasisString<W>::single_bit(p), 1.0), masks[rest]);
          const auto [h, f2] = A::product(A::template make_signed_gen_context<W>(rows[p].image, 1.0), images[rest]);
          masks[v] = g;
          images[v] = h;
          k_key[v] += exponent(f1);
          k_image[v] += exponent(f2) + (rows[p].sign < 0.0 ? 2u : 0u);
        }
        const std::size_t e = c * kValues + v;
        std::uint64_t* t = &words_[e * 2 * W];
        const BasisString<W> pair = A::phase_pairing(images[v]);
        for (std::size_t u = 0; u < W; ++u) {
          t[u] = images[v].words[u];
          t[W + u] = pair.words[u];
        }
        // The chunk's own exponents, with the weights its product adds when it is multiplied onto
        // the chunks below; the key's side is the same with its bits, whose pairing never reaches
        // a lower chunk.
        const std::uint32_t key_part = k_key[v] + A::phase_weight(masks[v]) + 2 * pairing_parity(masks[v], masks[v]);
        exps_[e] = static_cast<std::uint8_t>((k_image[v] + A::phase_weight(images[v]) - key_part) & 3u);
      }
    }
  }

  /// Whether map reads tables (else it calls apply_rows).
  bool tabled() const noexcept { return !exps_.empty(); }

  /// map(key).image alone, from the tables (tabled() only): the phase costs as much again.
  BasisString<W> image(const BasisString<W>& key) const noexcept {
    BasisString<W> h;
    for_each_entry(key, [&](std::size_t, const std::uint64_t* t) {
      for (std::size_t u = 0; u < W; ++u) h.words[u] ^= t[u];
    });
    return h;
  }

  /// apply_rows(rows, key), bit for bit.
  Row map(const BasisString<W>& key) const noexcept {
    if (exps_.empty()) return CliffordTableau<W>::template apply_rows<A>(rows_, key);
    // Chunk products multiplied on the left in ascending order: the image is their XOR and the
    // phase exponent the sum of their own ones plus the split phase of each product,
    // q(H) + q(acc) − q(H XOR acc) + 2·parity(H & pair(acc)), whose q terms telescope.
    BasisString<W> s, h, pair, cross;
    std::uint32_t k = 0;
    for (std::size_t w = 0; w < W; ++w) s.words[w] = key.words[w] & valid_.words[w];
    for_each_entry(key, [&](std::size_t e, const std::uint64_t* t) {
      for (std::size_t u = 0; u < W; ++u) {
        cross.words[u] ^= t[u] & pair.words[u];
        pair.words[u] ^= t[W + u];
        h.words[u] ^= t[u];
      }
      k += exps_[e];
    });
    // The key's side over the whole key: its single bits multiplied in ascending order have
    // phase i^(2·parity(s & pair(s)) − q(s)); the chunks' own parts are in the tables.
    k += 2 * parity_of(cross) - A::phase_weight(h) - 2 * pairing_parity(s, s) + A::phase_weight(s);
    // apply_rows' sign is that of Re(z2 / z1) = Re(i^k): only k = 2 is negative.
    return Row{h, (k & 3u) == 2u ? -1.0 : 1.0};
  }

 private:
  /// f(entry, table row) for the key's nonzero chunks (bits without a row masked off), in
  /// ascending order.
  template <class F>
  [[gnu::always_inline]] void for_each_entry(const BasisString<W>& key, F&& f) const noexcept {
    for (std::size_t w = 0; w < W; ++w) {
      const std::uint64_t word = key.words[w] & valid_.words[w];
      if (word == 0) continue;
      for (std::size_t j = 0; j < kChunksPerWord; ++j) {
        const std::size_t v = static_cast<std::size_t>((word >> (j * kChunkBits)) & (kValues - 1));
        if (v == 0) continue;
        const std::size_t e = (w * kChunksPerWord + j) * kValues + v;
        f(e, &words_[e * 2 * W]);
      }
    }
  }

  /// k of a phase i^k from A::product with coefficient 1.0.
  static std::uint32_t exponent(const Phase& f) noexcept {
    if (f.re == 1.0) return 0;
    if (f.im == 1.0) return 1;
    return f.re == -1.0 ? 2 : 3;
  }
  static std::uint32_t parity_of(const BasisString<W>& s) noexcept { return s.popcount() & 1u; }
  static std::uint32_t pairing_parity(const BasisString<W>& g, const BasisString<W>& t) noexcept {
    return parity_of(g & A::phase_pairing(t));
  }

  std::span<const Row> rows_;
  /// Bits with a row.
  BasisString<W> valid_;
  /// Per (chunk, value) entry: the image product's W words, then their pairing's W words.
  std::vector<std::uint64_t> words_;
  /// Per entry: the exponent (mod 4) the entry adds to apply_rows' z2 / z1.
  std::vector<std::uint8_t> exps_;
};

extern template struct CliffordTableau<1>;
extern template struct CliffordTableau<2>;
extern template struct CliffordTableau<4>;
extern template struct CliffordTableau<8>;
extern template struct CliffordTableau<16>;
extern template struct CliffordTableau<32>;
extern template struct CliffordTableau<64>;

}  // namespace tarvex::algebra
