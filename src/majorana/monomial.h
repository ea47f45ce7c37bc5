#pragma once
/// A Majorana monomial outside the engine: the key of the Majorana term sums, the record of term
/// files and the generator of Majorana gates. Beside the mode mask it caches the Jordan-Wigner
/// weight and the prefix parity `p`, which is linear in the mask, so the weight of a product or
/// of a stored row needs no new scan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/bitset.h"

namespace tarvex::majorana {

/// Mode j is bit j of `modes`; site k holds modes 2k and 2k+1; a register of n_modes modes has
/// floor(n_modes/2) sites (an odd last mode belongs to none). Identity is the mask alone:
/// `n_modes`, `p`, `weight` and the flag take no part in equality or hashing, and mask bits at or
/// above `n_modes` are kept as given (they count in neither `weight`, `p` nor the flag).
struct MajoranaMonomial {
  static constexpr const char* kUnitNoun = "mode";

  algebra::Bitset modes;
  std::uint64_t n_modes = 0;
  /// Bit k (k below the site count): parity of the modes at sites 0..k.
  algebra::Bitset p;
  std::uint32_t weight = 0;
  /// Every site holds both of its modes or neither.
  bool is_number_preserving = true;

  /// Site bit k = mask bit 2k + offset, for k < n_sites (n_sites ≥ 1).
  static algebra::Bitset compress_to_qubits(const algebra::Bitset& mask, std::uint64_t n_sites, unsigned offset);
  struct SitesOf {
    algebra::Bitset single;    // sites holding exactly one mode
    algebra::Bitset occupied;  // sites holding any mode
  };
  static SitesOf compress_single_occupied(const algebra::Bitset& mask, std::uint64_t n_sites);
  /// Inclusive prefix parity of x over the sites below n_sites (mask_n: those sites).
  static algebra::Bitset scan_p(const algebra::Bitset& x, std::uint64_t n_sites, const algebra::Bitset& mask_n);
  /// The weight from the site sets and a prefix parity; trusts p, so the XOR of two operands'
  /// p gives the weight of their product.
  static std::uint32_t weight_from_parts(const algebra::Bitset& single, const algebra::Bitset& occupied, const algebra::Bitset& p,
                                         const algebra::Bitset& mask_n) noexcept;
  static std::pair<std::uint32_t, algebra::Bitset> weight_and_p_for(const algebra::Bitset& mask, std::uint64_t n_modes);
  static bool number_preserving(const algebra::Bitset& mask, std::uint64_t n_modes) noexcept;

  /// The monomial of a mask (taken over), with weight, p and the flag computed.
  static MajoranaMonomial from_modes(algebra::Bitset mask, std::uint64_t n_modes);

  /// The prefix parity of this mask on a register of n_modes modes: the cached one when the site
  /// counts agree, else recomputed, so a monomial never carries another register's parity into a
  /// store or a product.
  algebra::Bitset p_for(std::uint64_t target_modes) const;

  friend bool operator==(const MajoranaMonomial& a, const MajoranaMonomial& b) noexcept { return a.modes == b.modes; }

  /// The word count and the fold of the mask words, through the key-hash accumulator.
  std::uint64_t hash() const noexcept {
    algebra::hashing::Accumulator acc;
    modes.absorb_into(acc);
    return acc.finish();
  }

  /// Number of modes in the mask, bits at or above n_modes included.
  std::uint32_t length() const noexcept { return modes.popcount(); }
  std::uint32_t overlap(const MajoranaMonomial& other) const noexcept;
  /// |S|·|T| + |S ∩ T| even, over the whole masks.
  bool commutes_with(const MajoranaMonomial& other) const noexcept;
  /// Weight of self @ other on self's register, without building the product.
  std::uint32_t resulting_weight(const MajoranaMonomial& other) const;
  /// ⟨ψ|M|ψ⟩ for the Fock state ψ whose bit k is the occupation of site k.
  double trace_with_diag_state(const algebra::Bitset& state) const noexcept;

  /// Term-file key: the mask as exactly ceil(n_modes/8) little-endian bytes.
  std::vector<std::uint8_t> to_bytes_vec() const;
  /// Every one of the first key_len bytes forms the mask. A key shorter than ceil(n_modes/8)
  /// bytes is refused (InvariantError; the file readers raise it as OSError).
  static MajoranaMonomial from_bytes_vec(std::span<const std::uint8_t> key, std::size_t key_len, std::uint64_t n_modes);
  std::uint64_t unit_count() const noexcept { return n_modes; }
  /// The lowest mode at or above n_modes in the mask, if any.
  std::optional<std::uint64_t> first_unit_outside() const noexcept { return first_unit_from(n_modes); }
  /// The lowest mode at or above `from` in the mask, if any.
  std::optional<std::uint64_t> first_unit_from(std::uint64_t from) const noexcept { return modes.lowest_set_from(from); }
};

/// a·b = i^k·M(product); the product takes a's register.
struct MajoranaProduct {
  std::uint32_t k;  // phase exponent, 0..3
  MajoranaMonomial product;
};
MajoranaProduct multiply(const MajoranaMonomial& a, const MajoranaMonomial& b);

/// How a monomial is rebuilt from, and weighed on, a row of the Python-side term store
/// (first plane the mode mask, second plane its prefix parity).
struct MajoranaBasis {
  using Term = MajoranaMonomial;
  static constexpr std::size_t kKeyPlanes = 1;
  static constexpr const char* kSumName = "MajoranaTermSum";
  static constexpr const char* kTermNoun = "monomial";
  static constexpr const char* kUnitNoun = MajoranaMonomial::kUnitNoun;
  static const algebra::Bitset& plane(const MajoranaMonomial& m, std::size_t i) noexcept { return i == 0 ? m.modes : m.p; }
  /// The stored parity plane always belongs to the store's register.
  static void fit_to_register(MajoranaMonomial& m, std::uint64_t n_modes) {
    if (m.n_modes / 2 != n_modes / 2) m.p = m.p_for(n_modes);
  }

  /// The stored p is trusted: the weight comes from it without a scan.
  static MajoranaMonomial term_from_planes(std::span<const std::uint64_t> modes, std::span<const std::uint64_t> p,
                                           std::uint64_t n_modes);
  /// The same weight from the row's ascending positions (p positions offset by plane_offset),
  /// counting only the register's sites; no decoding, no allocation.
  static std::uint32_t weight_sparse(std::span<const std::uint32_t> positions, std::uint32_t plane_offset,
                                     std::uint64_t n_modes) noexcept;
};

static_assert(algebra::AbstractTerm<MajoranaMonomial>);
static_assert(algebra::TermBasis<MajoranaBasis>);

}  // namespace tarvex::majorana
