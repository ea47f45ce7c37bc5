#pragma once
/// An n-qubit Pauli operator without a phase, given by its X and Z masks: the key of every Pauli
/// term sum, the generator of every Pauli gate and the record key of term files.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/bitset.h"

namespace tarvex::pauli {

/// Factor of qubit q from (x bit, z bit): (0,0) I, (1,0) X, (0,1) Z, (1,1) Y.
/// Identity is (x, z): `n_qubits` and `weight` take no part in equality or hashing, and mask
/// bits at or above `n_qubits` are kept as given.
struct PauliString {
  static constexpr const char* kUnitNoun = "qubit";

  algebra::Bitset x;
  algebra::Bitset z;
  std::uint64_t n_qubits = 0;
  /// popcount(x | z), counted once by every constructor.
  std::uint32_t weight = 0;

  /// The only way to build a string from masks: counts the weight.
  static PauliString make(algebra::Bitset x, algebra::Bitset z, std::uint64_t n_qubits);

  friend bool operator==(const PauliString& a, const PauliString& b) noexcept { return a.x == b.x && a.z == b.z; }

  /// The string hash: word count and fold of x, then of z, through the key-hash accumulator.
  std::uint64_t hash() const noexcept { return hash_masks(x.words(), z.words()); }
  /// hash() of the string with these masks, each without trailing zero words.
  static std::uint64_t hash_masks(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z) noexcept {
    algebra::hashing::Accumulator acc;
    acc.absorb_words(x.data(), x.size());
    acc.absorb_words(z.data(), z.size());
    return acc.finish();
  }

  /// True iff the two operators commute (mask words missing on one side count as zero).
  bool commutes_with(const PauliString& other) const noexcept;

  /// ⟨state|P|state⟩ for a computational basis state: 0.0 with any X or Y factor, else ±1.0.
  double trace_with_diag_state(const algebra::Bitset& state) const noexcept;

  /// "PauliString(x=0b…, z=0b…, n_qubits=…)", for masks of any size.
  std::string repr() const;

  /// Term-file key: x then z, each cut or zero-padded to ceil(n_qubits / 8) little-endian bytes.
  std::vector<std::uint8_t> to_bytes_vec() const;
  /// Inverse of `to_bytes_vec` for the first key_len bytes of key; a key shorter than both
  /// halves ends the call.
  static PauliString from_bytes_vec(std::span<const std::uint8_t> key, std::size_t key_len, std::uint64_t n_qubits);
  std::uint64_t unit_count() const noexcept { return n_qubits; }
  /// The lowest qubit at or above n_qubits that x or z sets, if any.
  std::optional<std::uint64_t> first_unit_outside() const noexcept { return first_unit_from(n_qubits); }
  /// The lowest qubit at or above `from` that x or z sets, if any.
  std::optional<std::uint64_t> first_unit_from(std::uint64_t from) const noexcept {
    const std::optional<std::size_t> in_x = x.lowest_set_from(from), in_z = z.lowest_set_from(from);
    if (!in_x && !in_z) return std::nullopt;
    return std::min(in_x.value_or(SIZE_MAX), in_z.value_or(SIZE_MAX));
  }
};

/// a·b = i^k·P(product), with Y = i·X·Z on each qubit; the product takes a's n_qubits.
struct PauliProduct {
  std::uint32_t k;  // phase exponent, 0..3
  PauliString product;
};
PauliProduct multiply(const PauliString& a, const PauliString& b);

/// Hash functor for maps keyed by strings.
struct PauliStringHash {
  std::size_t operator()(const PauliString& s) const noexcept { return static_cast<std::size_t>(s.hash()); }
};

/// How a string is rebuilt from, and weighed on, a row of the Python-side term store
/// (first plane x, second plane z).
struct PauliBasis {
  using Term = PauliString;
  static constexpr std::size_t kKeyPlanes = 2;
  static constexpr const char* kSumName = "PauliTermSum";
  static constexpr const char* kTermNoun = "string";
  static constexpr const char* kUnitNoun = PauliString::kUnitNoun;
  static const algebra::Bitset& plane(const PauliString& s, std::size_t i) noexcept { return i == 0 ? s.x : s.z; }
  static void fit_to_register(PauliString&, std::uint64_t) noexcept {}

  static PauliString term_from_planes(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z,
                                      std::uint64_t n_qubits);
  /// |x| + |z| − |x ∩ z| from the row's sorted positions (z positions offset by plane_offset).
  static std::uint32_t weight_sparse(std::span<const std::uint32_t> positions, std::uint32_t plane_offset,
                                     std::uint64_t n_qubits) noexcept;
};

static_assert(algebra::AbstractTerm<PauliString>);
static_assert(algebra::TermBasis<PauliBasis>);

}  // namespace tarvex::pauli
