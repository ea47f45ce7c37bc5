#pragma once
/// The compile-time interfaces that tie an operator algebra to the generic engine.

#include <complex>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"

namespace tarvex::algebra {

/// A phase c*i^k held as two doubles; never produced by floating-point rotation.
struct Phase {
  double re = 0.0;
  double im = 0.0;
  friend bool operator==(const Phase&, const Phase&) = default;
};

/// Phase tables indexed by k in 0..3: i^k = (kRe[k], kIm[k]).
inline constexpr double kPhaseRe[4] = {1.0, 0.0, -1.0, 0.0};
inline constexpr double kPhaseIm[4] = {0.0, 1.0, 0.0, -1.0};

/// Algebra on basis strings of width W: products with phases, commutation, weight, trace,
/// the inverted-index probe and the algebra's kind number.
template <class A, std::size_t W>
concept Basis = requires(const BasisString<W>& s, const typename A::template Context<W>& ctx,
                         std::span<const std::uint64_t> state, std::uint64_t n_units, double c) {
  { A::template make_signed_gen_context<W>(s, c) } -> std::same_as<typename A::template Context<W>>;
  { A::product(ctx, s) } -> std::same_as<std::pair<BasisString<W>, Phase>>;
  { A::anticommutes(ctx, s) } -> std::same_as<bool>;
  { A::weight(s, n_units) } -> std::same_as<std::uint32_t>;
  { A::trace(s, state, n_units) } -> std::same_as<double>;
  { A::probe_mask(ctx) } -> std::same_as<BasisString<W>>;
  { A::probe_parity(ctx) } -> std::same_as<bool>;
  { A::basis_kind } -> std::convertible_to<std::uint32_t>;
};

/// An algebra whose product phase splits into a weight and a pairing: B(g)·B(t) = i^k·B(g XOR t)
/// with k = q(g) + q(t) − q(g XOR t) + 2·parity(g & pair(t)) mod 4, where q = `phase_weight`
/// (q(0) = 0) and pair = `phase_pairing` is linear and maps bit j to bits above j only. Products
/// of many strings then compose with word operations (the frame's read-out tables).
template <class A, std::size_t W>
concept SplitPhase = Basis<A, W> && requires(const BasisString<W>& s) {
  { A::phase_weight(s) } -> std::same_as<std::uint32_t>;
  { A::phase_pairing(s) } -> std::same_as<BasisString<W>>;
};

/// How a Python-facing term is rebuilt from a row of the Python-side term store.
template <class B>
concept TermBasis = requires(std::span<const std::uint64_t> plane, std::span<const std::uint32_t> positions,
                             std::uint32_t plane_offset, std::uint64_t n_units) {
  typename B::Term;
  { B::term_from_planes(plane, plane, n_units) } -> std::same_as<typename B::Term>;
  { B::weight_sparse(positions, plane_offset, n_units) } -> std::same_as<std::uint32_t>;
};

/// How a Python-facing term becomes term-file key bytes and back. `first_unit_outside` is the
/// lowest unit at or beyond `unit_count()` that the term's masks set, if any (a unit the file's
/// register does not hold); `kUnitNoun` names a unit ("qubit", "mode").
template <class T>
concept AbstractTerm = requires(const T& t, std::span<const std::uint8_t> key, std::uint64_t n_units) {
  { t.to_bytes_vec() } -> std::same_as<std::vector<std::uint8_t>>;
  { T::from_bytes_vec(key, key.size(), n_units) } -> std::same_as<T>;
  { t.unit_count() } -> std::same_as<std::uint64_t>;
  { t.first_unit_outside() } -> std::same_as<std::optional<std::uint64_t>>;
  { T::kUnitNoun } -> std::convertible_to<const char*>;
};

}  // namespace tarvex::algebra
