#pragma once
/// The weighted term sums behind the Python classes `PauliTermSum` and `MajoranaTermSum`: a term
/// store of 64-bit or 32-bit coefficients plus a row index keyed by the term hash, written once
/// for every algebra. Rows stay in the order their terms were first stored; only truncation
/// rebuilds the store.
///
/// The algebra comes in through its stored-term basis B: how a term is rebuilt from a row
/// (`TermBasis`), which of its bit sets are its identity (the key planes) and which it stores.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/bitset.h"
#include "core/storage/row_index.h"
#include "core/storage/term_store.h"
#include "core/storage/term_map.h"

namespace tarvex::storage {

/// A row holds two planes of the store's width: plane(t, 0) and plane(t, 1). The first
/// kKeyPlanes of them are the term's identity (what equality and hashing read); a plane past
/// them is derived from the key and the register, and `fit_to_register` recomputes it for a
/// store of another register size before the term is stored.
template <class B>
concept StoredTermBasis =
    algebra::TermBasis<B> && algebra::AbstractTerm<typename B::Term> &&
    requires(const typename B::Term& t, typename B::Term& m, std::size_t i, std::uint64_t n) {
      { B::kKeyPlanes } -> std::convertible_to<std::size_t>;
      { B::plane(t, i) } -> std::same_as<const algebra::Bitset&>;
      B::fit_to_register(m, n);
      { t.hash() } -> std::same_as<std::uint64_t>;
      { B::kSumName } -> std::convertible_to<const char*>;
      { B::kTermNoun } -> std::convertible_to<const char*>;
      { B::kUnitNoun } -> std::convertible_to<const char*>;
    };

/// Words per plane for a register of n units: ceil(P / 64), P the smallest power of two that is
/// at least max(n, 1).
std::size_t plane_words(std::uint64_t n_units);

/// The largest register a term sum holds: its two planes of plane_words(n) words must fit the
/// key store's 32-bit positions.
inline constexpr std::uint64_t kMaxUnits = SparseRows::kMaxPositions / 2;

/// Coefficient precision; the index of each alternative in `Storage`.
enum class Dtype : std::size_t { F64 = 0, F32 = 1 };
using Storage = std::variant<TermStore<double>, TermStore<float>>;

/// ValueError "tarvex: the {term} sets {unit} {i}, beyond the {n} {unit}s that this term sum's
/// keys hold" unless the term's key planes fit in `words` words.
template <StoredTermBasis B>
void check_fits(const typename B::Term& term, std::size_t words);

/// True when row r of keys holds exactly the term's key planes.
template <StoredTermBasis B>
bool row_holds(const SparseRows& keys, std::size_t r, const typename B::Term& term);

/// The row holding the term, or RowIndex::kNone.
template <StoredTermBasis B, class C>
std::uint64_t find_row(const TermStore<C>& store, const RowIndex& row_index, const typename B::Term& term) {
  return row_index.find(term.hash(), [&](std::uint64_t r) { return row_holds<B>(store.keys, static_cast<std::size_t>(r), term); });
}

/// Merge-or-append: an empty store takes the term's register size (and width); a stored term
/// gets c added to its coefficient in C arithmetic; a new one is appended as the next row.
/// A term that does not fit the store raises ValueError and changes nothing; so does a stop in
/// the growth of the store or the index (runtime::Cancelled). The term itself is only read.
template <StoredTermBasis B, class C>
void add_raw(TermStore<C>& store, RowIndex& row_index, const typename B::Term& term, C c);

/// As add_raw, but a stored term's coefficient is replaced by c.
template <StoredTermBasis B, class C>
void set_raw(TermStore<C>& store, RowIndex& row_index, const typename B::Term& term, C c);

/// The weight of row r, read from its stored positions with the store's register size.
template <StoredTermBasis B, class C>
std::uint32_t row_weight(const TermStore<C>& store, std::size_t r) {
  return B::weight_sparse(store.keys.row_positions(r), static_cast<std::uint32_t>(store.keys.plane_bits()), store.n_units);
}

/// Rebuilds the terms of a store's rows (register size = the store's n_units), reusing its
/// scratch for every row. The scratch grows only to the words that rows actually touch, so
/// wide, sparse registers decode in time proportional to their set bits.
template <StoredTermBasis B>
class RowDecoder {
 public:
  explicit RowDecoder(std::size_t words) : words_(words) {}
  template <class C>
  typename B::Term term(const TermStore<C>& store, std::size_t row);

 private:
  std::vector<std::uint64_t> p0_, p1_;
  std::size_t words_;
};

/// Every row once as (term, coefficient widened exactly to 64 bits), in row order.
template <StoredTermBasis B, class C>
TermMap<typename B::Term, double> materialize(const TermStore<C>& store);

/// A store for n_units filled with the pairs in order (equal terms summed into the row of the
/// first).
template <StoredTermBasis B, class C>
TermStore<C> term_sum_from_pairs(std::vector<std::pair<typename B::Term, C>> pairs, std::uint64_t n_units);

template <StoredTermBasis B>
class TermTable;

/// ValueError "tarvex: term {i} acts on {unit} {u} outside the observable's {n} {unit}s" for the
/// first row (in row order) whose key sets a unit at or beyond the register, u its lowest such
/// unit. Keys hold whole words, so a row can carry bits past n_units; every form that keeps only
/// the register (a term file's keys, an engine's keys) would fold that row into another term, so
/// those roads check first.
template <StoredTermBasis B>
void check_inside_register(const TermTable<B>& sum);

template <StoredTermBasis B>
class TermTable {
 public:
  using Term = typename B::Term;

  /// The rows, in 64-bit or 32-bit coefficients (the alternative's index is the Dtype).
  Storage storage;
  /// Term hash to row, for the rows of storage.
  RowIndex row_index;

  /// An empty sum: 1 word per plane, n_units 0.
  explicit TermTable(Dtype dtype = Dtype::F64);
  /// Wraps a store and builds its row index.
  static TermTable from_storage(Storage storage);
  /// Wraps a store of distinct terms, given Term::hash() of every row, without decoding a row.
  static TermTable from_hashed(Storage storage, std::span<const std::uint64_t> hashes);

  Dtype dtype() const noexcept { return static_cast<Dtype>(storage.index()); }
  const char* dtype_name() const noexcept { return dtype() == Dtype::F64 ? "float64" : "float32"; }
  std::size_t rows() const noexcept;
  std::size_t words() const noexcept;
  std::uint64_t n_units() const noexcept;
  std::size_t sparse_key_bytes() const noexcept;

  /// The stored coefficient widened to 64 bits, or 0.0.
  double get(const Term& term) const;
  /// Adds (or, for set, stores) a 64-bit coefficient, first rounded to 32 bits in a float32 sum.
  void add(const Term& term, double coeff);
  void set(const Term& term, double coeff);

  /// Rows in order as (term, coefficient widened to 64 bits).
  std::vector<std::pair<Term, double>> items() const;
  /// Independent copy; the key store reserves exactly its entries.
  TermTable copy() const;
  /// The rows as a 64-bit store (keys cloned with exact reservations).
  TermStore<double> as_f64() const;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), storage);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), storage);
  }

 private:
  TermTable(Storage s, RowIndex idx) : storage(std::move(s)), row_index(std::move(idx)) {}
};

}  // namespace tarvex::storage
