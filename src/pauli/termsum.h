#pragma once
/// The weighted sum of Pauli strings behind the Python class `PauliTermSum`: a term store of
/// 64-bit or 32-bit coefficients plus a row index keyed by the string hash. Rows stay in the
/// order their strings were first stored; only truncation rebuilds the store.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/storage/row_index.h"
#include "core/storage/store.h"
#include "core/storage/term_map.h"
#include "pauli/string.h"

namespace tarvex::pauli {

/// Words per plane for a register of n qubits: ceil(P / 64), P the smallest power of two that
/// is at least max(n, 1).
std::size_t plane_words(std::uint64_t n_qubits);

/// Coefficient precision; the index of each alternative in `Storage`.
enum class Dtype : std::size_t { F64 = 0, F32 = 1 };
using Storage = std::variant<store::TermSum<double>, store::TermSum<float>>;

/// ValueError unless the string's masks fit in `words` words per plane.
void check_fits(const PauliString& term, std::size_t words);

/// The string's x and z masks as planes of exactly `words` words (ValueError when they do not fit).
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> planes_of(const PauliString& term, std::size_t words);

/// True when row r of keys holds exactly the string's masks.
bool row_holds(const SparseRows& keys, std::size_t r, const PauliString& term);

/// The row holding the string, or RowIndex::kNone.
template <class C>
std::uint64_t find_row(const store::TermSum<C>& store, const RowIndex& row_index, const PauliString& term) {
  return row_index.find(term.hash(), [&](std::uint64_t r) { return row_holds(store.keys, static_cast<std::size_t>(r), term); });
}

/// Merge-or-append: an empty store takes the string's qubit count (and width); a stored string
/// gets c added to its coefficient in C arithmetic; a new one is appended as the next row.
/// A string that does not fit the store raises ValueError and changes nothing.
template <class C>
void add_raw(store::TermSum<C>& store, RowIndex& row_index, PauliString term, C c);

/// As add_raw, but a stored string's coefficient is replaced by c.
template <class C>
void set_raw(store::TermSum<C>& store, RowIndex& row_index, PauliString term, C c);

/// Rebuilds the strings of a store's rows (n_qubits = the store's n_units), reusing its
/// scratch for every row. The scratch grows only to the words that rows actually touch, so
/// wide, sparse registers decode in time proportional to their set bits.
class RowDecoder {
 public:
  explicit RowDecoder(std::size_t words) : words_(words) {}
  template <class C>
  PauliString term(const store::TermSum<C>& store, std::size_t row);

 private:
  std::vector<std::uint64_t> x_, z_;
  std::size_t words_;
};

/// Every row once as (string, coefficient widened exactly to 64 bits), in row order.
template <class C>
TermMap<PauliString, double> materialize(const store::TermSum<C>& store);

/// A store for n_units qubits filled with the pairs in order (equal strings summed into the row
/// of the first).
template <class C>
store::TermSum<C> term_sum_from_pairs(std::vector<std::pair<PauliString, C>> pairs, std::uint64_t n_units);

class PauliTermSum {
 public:
  Storage storage;
  RowIndex row_index;

  /// An empty sum: 1 word per plane, n_units 0.
  explicit PauliTermSum(Dtype dtype = Dtype::F64);
  /// Wraps a store and builds its row index.
  static PauliTermSum from_storage(Storage storage);

  Dtype dtype() const noexcept { return static_cast<Dtype>(storage.index()); }
  const char* dtype_name() const noexcept { return dtype() == Dtype::F64 ? "float64" : "float32"; }
  std::size_t rows() const noexcept;
  std::size_t words() const noexcept;
  std::uint64_t n_units() const noexcept;
  std::size_t sparse_key_bytes() const noexcept;

  /// The stored coefficient widened to 64 bits, or 0.0.
  double get(const PauliString& term) const;
  /// Adds (or, for set, stores) a 64-bit coefficient, first rounded to 32 bits in a float32 sum.
  void add(PauliString term, double coeff);
  void set(PauliString term, double coeff);

  /// Rows in order as (string, coefficient widened to 64 bits).
  std::vector<std::pair<PauliString, double>> items() const;
  /// Independent copy; the key store reserves exactly its entries.
  PauliTermSum copy() const;
  /// The rows as a 64-bit store (keys cloned with exact reservations).
  store::TermSum<double> as_f64() const;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), storage);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), storage);
  }

 private:
  PauliTermSum(Storage s, RowIndex idx) : storage(std::move(s)), row_index(std::move(idx)) {}
};

}  // namespace tarvex::pauli
