#pragma once
/// The store behind the Python-facing term sums: sparse keys plus one coefficient per row.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/algebra/basis.h"
#include "core/invariant.h"
#include "core/storage/sparse.h"

namespace tarvex::storage {

template <class C>
struct TermStore {
  /// Row r's planes as set positions (plane 0 as is, plane 1 offset by keys.plane_bits()).
  SparseRows keys;
  /// Row r's coefficient at position r.
  std::vector<C> coeffs;
  /// Words per plane (plane_words of the register).
  std::size_t words;
  /// Register size (qubits, or Majorana modes) handed to the basis when a row becomes a term.
  std::uint64_t n_units;

  TermStore(std::size_t words_per_plane, std::uint64_t units) : keys(words_per_plane), words(words_per_plane), n_units(units) {}
  TermStore(TermStore&&) noexcept = default;
  TermStore& operator=(TermStore&&) noexcept = default;

  std::size_t rows() const noexcept { return keys.rows(); }
  C coeff(std::size_t r) const {
    TARVEX_CHECK(r < coeffs.size(), "coefficient row out of range");
    return coeffs[r];
  }

  /// Appends a row holding the set bits of both planes. Keys and coefficients grow by their
  /// fixed doubling rules, both before either changes, so a failed allocation changes nothing.
  void append_planes(std::span<const std::uint64_t> p0, std::span<const std::uint64_t> p1, C c) {
    grow_stepwise(coeffs, 1);
    keys.push_planes(p0, p1);
    coeffs.push_back(c);
  }

  /// Appends rows of the given position counts with the capacities append_planes reaches row by
  /// row; their positions (returned, row after row) and coefficients are zero for the caller to
  /// write. Nothing changes when an allocation fails.
  std::span<std::uint32_t> append_blank_rows(std::span<const std::uint32_t> counts) {
    grow_stepwise(coeffs, counts.size());
    const std::span<std::uint32_t> positions = keys.append_blank_rows(counts);
    coeffs.resize(coeffs.size() + counts.size());
    return positions;
  }

  /// The row's term, decoded through a caller-owned buffer of at least 2·words words.
  template <algebra::TermBasis B>
  typename B::Term decode_term(std::size_t r, std::span<std::uint64_t> buffer) const {
    if (buffer.size() < 2 * words) invariant_failed("decode buffer must hold both planes");
    const std::span<std::uint64_t> p0 = buffer.subspan(0, words), p1 = buffer.subspan(words, words);
    keys.decode_into(r, p0, p1);
    return B::term_from_planes(p0, p1, n_units);
  }

  /// Keys cloned with exact reservations, exactly rows() coefficients.
  TermStore clone() const { return TermStore(keys.clone(), front_coeffs<C>(), words, n_units); }

  /// The same rows with every coefficient converted exactly to 64 bits.
  TermStore<double> widen() const { return TermStore<double>(keys.clone(), front_coeffs<double>(), words, n_units); }

  TermStore(SparseRows k, std::vector<C> c, std::size_t w, std::uint64_t n)
      : keys(std::move(k)), coeffs(std::move(c)), words(w), n_units(n) {}

 private:
  template <class D>
  std::vector<D> front_coeffs() const {
    const std::size_t n = rows();
    TARVEX_CHECK(coeffs.size() >= n, "coefficient vector shorter than the key rows");
    return std::vector<D>(coeffs.begin(), coeffs.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

}  // namespace tarvex::storage
