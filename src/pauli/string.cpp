/*
 * Implements PauliString's bit-mask operations: construction with a cached weight, commutation and
 * basis-state traces by popcount parity, and a binary repr. It also covers little-endian byte keys
 * and their decoding, and the product of two strings with its power of i. PauliBasis helpers build
 * strings from planes and count weight from sorted sparse positions. The x and z masks are
 * separate bitsets that may differ in length, so helpers read only the common words or read
 * missing words as zero.
 */
#include "pauli/string.h"

#include <algorithm>
#include <bit>

#include "core/invariant.h"

namespace tarvex::pauli {

namespace {

// Only the common words count, since a bit beyond the shorter set has no partner in the AND.
std::uint32_t popcount_and(const algebra::Bitset& a, const algebra::Bitset& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c += static_cast<std::uint32_t>(std::popcount(a.words()[i] & b.words()[i]));
  return c;
}

// Counts the qubits set in either mask across the longer length; this is the weight that make
// stores.
std::uint32_t popcount_or(const algebra::Bitset& a, const algebra::Bitset& b) noexcept {
  const std::size_t n = std::max(a.size(), b.size());
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c += static_cast<std::uint32_t>(std::popcount(a.word(i) | b.word(i)));
  return c;
}

// Prints from the highest set bit down to bit 0, so 0b101 means bits 2 and 0; an empty set prints
// 0b0.
void append_binary(std::string& out, const algebra::Bitset& b) {
  out += "0b";
  const std::size_t n = b.bit_length();
  if (n == 0) {
    out += '0';
    return;
  }
  for (std::size_t i = n; i-- > 0;) out += b.test(i) ? '1' : '0';
}

[[noreturn]] void slice_end_out_of_range(std::uint64_t end, std::uint64_t len) {
  throw InvariantError("range end index " + std::to_string(end) + " out of range for slice of length " +
                       std::to_string(len));
}

}  // namespace

// The weight is taken before the moves, while x and z are still readable.
PauliString PauliString::make(algebra::Bitset x, algebra::Bitset z, std::uint64_t n_qubits) {
  PauliString s;
  s.weight = popcount_or(x, z);
  s.x = std::move(x);
  s.z = std::move(z);
  s.n_qubits = n_qubits;
  return s;
}

bool PauliString::commutes_with(const PauliString& other) const noexcept {
  // Two strings commute when x·z' + z·x' is even. For example, X (x=1, z=0) against Z (x=0, z=1)
  // gives 0 + 1 = 1, which is odd, so they anticommute.
  return ((popcount_and(x, other.z) + popcount_and(z, other.x)) & 1u) == 0;
}

double PauliString::trace_with_diag_state(const algebra::Bitset& state) const noexcept {
  // A nonempty x mask flips some qubit, so the diagonal element is 0. Otherwise each Z on an
  // occupied qubit contributes a factor of −1.
  if (!x.empty()) return 0.0;
  return (popcount_and(z, state) & 1u) ? -1.0 : 1.0;
}

std::string PauliString::repr() const {
  std::string out = "PauliString(x=";
  append_binary(out, x);
  out += ", z=";
  append_binary(out, z);
  out += ", n_qubits=" + std::to_string(n_qubits) + ")";
  return out;
}

std::vector<std::uint8_t> PauliString::to_bytes_vec() const {
  // Each plane takes nb = ceil(n_qubits/8) bytes. For 10 qubits that is 2 bytes per plane, so the
  // key is 4 bytes with the x plane first, then z.
  const std::uint64_t nb = n_qubits / 8 + (n_qubits % 8 != 0 ? 1 : 0);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(2 * nb));
  x.append_le_bytes(out, static_cast<std::size_t>(nb));
  z.append_le_bytes(out, static_cast<std::size_t>(nb));
  return out;
}

PauliString PauliString::from_bytes_vec(std::span<const std::uint8_t> key, std::size_t key_len, std::uint64_t n_qubits) {
  const std::uint64_t nb = n_qubits / 8 + (n_qubits % 8 != 0 ? 1 : 0);
  // The checks run in order: the x plane fits in key_len, then the z plane fits (key_len - nb
  // avoids computing 2*nb), then key_len fits in the span. Each failure throws InvariantError
  // naming the slice end.
  if (key_len < nb) slice_end_out_of_range(nb, key_len);
  if (key_len - nb < nb) slice_end_out_of_range(2 * nb, key_len);
  if (key_len > key.size()) slice_end_out_of_range(key_len, key.size());
  const std::size_t n = static_cast<std::size_t>(nb);
  // Bytes inside key_len but past 2*nb are not read.
  return make(algebra::Bitset::from_le_bytes(key.subspan(0, n)), algebra::Bitset::from_le_bytes(key.subspan(n, n)), n_qubits);
}

PauliProduct multiply(const PauliString& a, const PauliString& b) {
  algebra::Bitset x = algebra::bit_xor(a.x, b.x), z = algebra::bit_xor(a.z, b.z);
  const std::uint32_t ya = popcount_and(a.x, a.z), yb = popcount_and(b.x, b.z), yr = popcount_and(x, z);
  // With Y = i·X·Z, the power of i is ya + yb + 2·#(a.z ∧ b.x) − yr mod 4. For X·Z: ya = yb = 0
  // and a.z ∧ b.x is empty, and the result is Y so yr = 1, giving k = 3, i.e. X·Z = −i·Y.
  const std::uint32_t k = (ya + yb + 2 * popcount_and(a.z, b.x) - yr) & 3u;
  // The product keeps a's n_qubits; b's qubit count is not used.
  return {k, PauliString::make(std::move(x), std::move(z), a.n_qubits)};
}

PauliString PauliBasis::term_from_planes(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z,
                                         std::uint64_t n_qubits) {
  return PauliString::make(algebra::Bitset::from_slice(x), algebra::Bitset::from_slice(z), n_qubits);
}

std::uint32_t PauliBasis::weight_sparse(std::span<const std::uint32_t> positions, std::uint32_t plane_offset,
                                        std::uint64_t) noexcept {
  // positions holds x-plane entries below plane_offset and z-plane entries at or above it, each
  // run ascending, so lower_bound finds the split.
  const auto split = std::lower_bound(positions.begin(), positions.end(), plane_offset);
  const std::size_t nx = static_cast<std::size_t>(split - positions.begin());
  const std::size_t nz = positions.size() - nx;
  // Both runs ascend: one merge walk counts the qubits that carry Y.
  std::size_t both = 0, i = 0, j = nx;
  while (i < nx && j < positions.size()) {
    const std::uint32_t a = positions[i], b = positions[j] - plane_offset;
    if (a == b) {
      ++both;
      ++i;
      ++j;
    } else if (a < b) {
      ++i;
    } else {
      ++j;
    }
  }
  // Each qubit counts once. For example, x at {0, 2} and z at {2, 3} give 2 + 2 − 1 = 3.
  return static_cast<std::uint32_t>(nx + nz - both);
}

}  // namespace tarvex::pauli
