/*
 * Carries out the generic term-sum operations for any StoredTermBasis. Writes go through
 * store_raw: prepare_store checks the term against the store or resets an empty store to its
 * register. The row index then finds a candidate row by hash, row_holds confirms it against the
 * stored key positions, and the coefficient is merged or a new row is appended with index room
 * reserved first. Reading goes through RowDecoder, which rebuilds a term from a row's positions in
 * reused scratch; items, materialize, from_storage and merge all decode this way. TermTable sends
 * each call to whichever coefficient store its variant holds, and one row index serves either
 * store.
 */
#pragma once
/// Definitions of the term sums and their operations, included by the generated file per algebra
/// that instantiates them.

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>

#include "core/errors.h"
#include "core/invariant.h"
#include "core/policy/noise.h"
#include "core/runtime/cancel.h"
#include "core/storage/term_table.h"
#include "core/storage/term_table_ops.h"

namespace tarvex::storage {

template <StoredTermBasis B>
void check_fits(const typename B::Term& term, std::size_t words) {
  // need is the widest key plane in words and bits the largest bit_length among them. Planes past
  // kKeyPlanes are not read.
  std::size_t need = 0, bits = 0;
  for (std::size_t i = 0; i < B::kKeyPlanes; ++i) {
    need = std::max(need, B::plane(term, i).size());
    bits = std::max(bits, B::plane(term, i).bit_length());
  }
  if (need <= words) return;
  const std::string unit = B::kUnitNoun;
  // The message names bits - 1 against the 64 · words units that the store's keys hold.
  throw ValueError("tarvex: the " + std::string(B::kTermNoun) + " sets " + unit + " " + std::to_string(bits - 1) +
                   ", beyond the " + std::to_string(64 * words) + " " + unit + "s that this term sum's keys hold");
}

template <StoredTermBasis B>
bool row_holds(const SparseRows& keys, std::size_t r, const typename B::Term& term) {
  const std::size_t plane = keys.plane_bits();
  // key_end is where derived-plane positions start. With plane 64 and one key plane, positions 64
  // and up are derived.
  const std::size_t key_end = B::kKeyPlanes * plane;
  std::size_t key_bits = 0;
  for (std::size_t i = 0; i < B::kKeyPlanes; ++i) key_bits += B::plane(term, i).popcount();
  std::size_t seen = 0;
  // Key positions come first in a row (they ascend); derived planes after them are not compared.
  for (std::uint32_t p : keys.row_positions(r)) {
    if (p >= key_end) break;
    // p / plane picks the key plane and p % plane picks its bit. A position the term lacks rejects
    // the row at once.
    if (!B::plane(term, p / plane).test(p % plane)) return false;
    ++seen;
  }
  // Every row position seen was found in the term, so equal counts mean the sets match. A term
  // with key bits {0, 3} matches row {0, 3} but not row {0}, where seen is 1 against 2.
  return seen == key_bits;
}

namespace detail {

/// Step 1 of the merge-or-append rule, checked before the store is touched.
template <StoredTermBasis B, class C>
void prepare_store(TermStore<C>& store, const typename B::Term& term) {
  // Only an empty store of another register size is replaced, by one sized for the term. An empty
  // store of the same size keeps its width.
  if (store.rows() == 0 && store.n_units != term.unit_count()) {
    const std::size_t words = plane_words(term.unit_count());
    TermStore<C> fresh(words, term.unit_count());
    // Checked before the move, so a refusal leaves the old store in place.
    check_fits<B>(term, words);
    store = std::move(fresh);
  } else {
    check_fits<B>(term, store.words);
  }
}

/// Appends a row no key of which is stored yet, its planes fitted to the store's register;
/// strong guarantee.
template <StoredTermBasis B, class C>
void append_fitted(TermStore<C>& store, RowIndex& row_index, const typename B::Term& term, std::uint64_t hash, C c) {
  // The index grows before the store: if its rehash stops, the store is untouched, and the insert
  // below then fits without rehashing.
  row_index.reserve(row_index.size() + 1);
  // The new row's number is the row count before the append, e.g. 0 for the first term.
  const std::uint64_t row = store.rows();
  // Both planes pass as raw words. push_planes offsets the second plane by the store's plane_bits,
  // which may be wider than the term's own plane.
  store.append_planes(B::plane(term, 0).words(), B::plane(term, 1).words(), c);
  row_index.insert(hash, row);
}

/// Appends a row no key of which is stored yet; strong guarantee. The term is left as it was: a
/// caller whose add a stop cuts (in the growth of the store or the index) still holds it whole.
/// Only a derived plane of another register needs refitting, in a copy.
template <StoredTermBasis B, class C>
void append_row(TermStore<C>& store, RowIndex& row_index, const typename B::Term& term, std::uint64_t hash, C c) {
  // With two key planes, both are identity and are stored as given. Only a basis with a derived
  // plane may need it recomputed for this register.
  if constexpr (B::kKeyPlanes < 2) {
    if (term.unit_count() != store.n_units) {
      // A copy keeps the caller's term whole.
      typename B::Term fitted = term;
      B::fit_to_register(fitted, store.n_units);
      append_fitted<B>(store, row_index, fitted, hash, c);
      return;
    }
  }
  append_fitted<B>(store, row_index, term, hash, c);
}

template <StoredTermBasis B, class C, bool Replace>
void store_raw(TermStore<C>& store, RowIndex& row_index, const typename B::Term& term, C c) {
  // This runs before the lookup because it may swap in a store of another width, and every refusal
  // must come before any change.
  prepare_store<B>(store, term);
  const std::uint64_t h = term.hash();
  const std::uint64_t r =
      row_index.find(h, [&](std::uint64_t row) { return row_holds<B>(store.keys, static_cast<std::size_t>(row), term); });
  if (r != RowIndex::kNone) {
    // Merged in C arithmetic, so a float32 store adds in float.
    C& slot = store.coeffs[static_cast<std::size_t>(r)];
    if constexpr (Replace) {
      slot = c;
    } else {
      slot = c + slot;
    }
    return;
  }
  // Reached only for a key the index did not find, which is append_row's precondition.
  append_row<B>(store, row_index, term, h, c);
}

// The element type of a store's coeffs vector with reference and const removed, so it gives double
// or float for either variant alternative.
template <class S>
using CoeffOf = typename std::decay_t<decltype(std::declval<S&>().coeffs)>::value_type;

// keep needs an entry for every old row. Kept rows stay in order, and their encoded positions are
// copied without decoding.
template <class C>
TermStore<C> kept_rows(const TermStore<C>& old, const std::vector<bool>& keep) {
  TermStore<C> fresh(old.words, old.n_units);
  for (std::size_t r = 0; r < old.rows(); ++r) {
    if (!keep[r]) continue;
    fresh.keys.push_positions(old.keys.row_positions(r));
    fresh.coeffs.push_back(old.coeffs[r]);
  }
  return fresh;
}

}  // namespace detail

template <StoredTermBasis B, class C>
void add_raw(TermStore<C>& store, RowIndex& row_index, const typename B::Term& term, C c) {
  detail::store_raw<B, C, false>(store, row_index, term, c);
}

template <StoredTermBasis B, class C>
void set_raw(TermStore<C>& store, RowIndex& row_index, const typename B::Term& term, C c) {
  detail::store_raw<B, C, true>(store, row_index, term, c);
}

namespace detail {

/// A row whose key sets a unit at or beyond the store's register, and the lowest such unit.
struct UnitOutside {
  std::size_t row = 0;
  std::uint64_t unit = 0;
};

template <StoredTermBasis B, class C>
std::optional<UnitOutside> first_unit_outside(const TermStore<C>& store) noexcept {
  const std::uint64_t plane = store.keys.plane_bits();
  // When n_units reaches the plane width, every bit of a key plane is inside the register, so no
  // row is scanned.
  if (store.n_units >= plane) return std::nullopt;
  const std::uint64_t key_end = B::kKeyPlanes * plane;
  for (std::size_t r = 0; r < store.rows(); ++r) {
    // Units of both key planes count, and a plane-1 unit can be lower than a plane-0 one, so the
    // minimum is kept. For example, n_units 5, plane 64 and positions {9, 71} with two key planes
    // give unit 7.
    std::optional<std::uint64_t> lowest;
    for (std::uint32_t p : store.keys.row_positions(r)) {
      if (p >= key_end) break;
      const std::uint64_t unit = p % plane;
      if (unit >= store.n_units && (!lowest || unit < *lowest)) lowest = unit;
    }
    // Rows are scanned in order, so the first offending row is the one reported.
    if (lowest) return UnitOutside{r, *lowest};
  }
  return std::nullopt;
}

}  // namespace detail

template <StoredTermBasis B>
void check_inside_register(const TermTable<B>& sum) {
  // The lambda runs on whichever coefficient store the variant holds, and the message's n_units is
  // that store's.
  sum.visit([](const auto& store) {
    const std::optional<detail::UnitOutside> out = detail::first_unit_outside<B>(store);
    if (!out) return;
    const std::string unit = B::kUnitNoun;
    throw ValueError("tarvex: term " + std::to_string(out->row) + " acts on " + unit + " " +
                     std::to_string(out->unit) + " outside the observable's " + std::to_string(store.n_units) + " " +
                     unit + "s");
  });
}

template <StoredTermBasis B>
template <class C>
typename B::Term RowDecoder<B>::term(const TermStore<C>& store, std::size_t row) {
  // words_ must cover the store's width, though the scratch itself grows only as far as a row
  // reaches.
  if (words_ < store.words) invariant_failed("decode buffer must hold both planes");
  const std::span<const std::uint32_t> pos = store.keys.row_positions(row);
  const std::size_t plane = store.keys.plane_bits();
  // Positions ascend, so one binary search splits plane-0 positions from plane-1 positions.
  const auto split = std::partition_point(pos.begin(), pos.end(), [&](std::uint32_t p) { return p < plane; });
  // Each plane's word count comes from its highest bit. With plane 128 and positions {3, 70, 130},
  // n0 = 70 / 64 + 1 = 2 and n1 = (130 - 128) / 64 + 1 = 1.
  const std::size_t n0 = split == pos.begin() ? 0 : *(split - 1) / 64 + 1;
  const std::size_t n1 = split == pos.end() ? 0 : (pos.back() - plane) / 64 + 1;
  TARVEX_CHECK(n0 <= store.words && n1 <= store.words, "decoded position outside its plane");
  if (p0_.size() < n0) p0_.resize(n0);
  if (p1_.size() < n1) p1_.resize(n1);
  // Only the words this row uses are cleared. Words beyond n0 or n1 may still hold an earlier
  // row's bits but are not passed on.
  std::fill(p0_.begin(), p0_.begin() + static_cast<std::ptrdiff_t>(n0), 0);
  std::fill(p1_.begin(), p1_.begin() + static_cast<std::ptrdiff_t>(n1), 0);
  for (auto it = pos.begin(); it != split; ++it) p0_[*it / 64] |= std::uint64_t{1} << (*it % 64);
  for (auto it = split; it != pos.end(); ++it) {
    const std::size_t b = *it - plane;
    p1_[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  // The planes handed over are only n0 and n1 words long, so an empty row gives two empty spans.
  return B::term_from_planes({p0_.data(), n0}, {p1_.data(), n1}, store.n_units);
}

template <StoredTermBasis B, class C>
TermMap<typename B::Term, double> materialize(const TermStore<C>& store) {
  TermMap<typename B::Term, double> map;
  map.reserve(store.rows());
  RowDecoder<B> dec(store.words);
  for (std::size_t r = 0; r < store.rows(); ++r) {
    // Lets the runtime stop a long decode between rows.
    runtime::checkpoint_every(r);
    // try_emplace keeps the first of any two rows that decode to the same term.
    map.try_emplace(dec.term(store, r), static_cast<double>(store.coeff(r)));
  }
  return map;
}

template <StoredTermBasis B, class C>
TermStore<C> term_sum_from_pairs(std::vector<std::pair<typename B::Term, C>> pairs, std::uint64_t n_units) {
  // The index is local: it serves only the merges while filling, and only the store is returned.
  TermStore<C> store(plane_words(n_units), n_units);
  RowIndex index;
  // pairs.size() is an upper bound on the rows, since equal terms share one.
  index.reserve(pairs.size());
  std::uint64_t added = 0;
  for (auto& [term, c] : pairs) {
    runtime::checkpoint_every(added++);
    // If the first term's register size differs from n_units, add_raw resets the still-empty store
    // to that term's size.
    add_raw<B, C>(store, index, term, c);
  }
  return store;
}

template <StoredTermBasis B>
TermTable<B>::TermTable(Dtype dtype)
    : storage(dtype == Dtype::F64 ? Storage(std::in_place_index<0>, 1, 0) : Storage(std::in_place_index<1>, 1, 0)) {}

template <StoredTermBasis B>
TermTable<B> TermTable<B>::from_storage(Storage storage) {
  RowIndex index;
  std::visit(
      [&](const auto& store) {
        index.reserve(store.rows());
        RowDecoder<B> dec(store.words);
        // Each row is decoded only for its hash. Rows are inserted without a duplicate check, so
        // the store must already hold distinct terms.
        for (std::size_t r = 0; r < store.rows(); ++r) index.insert(dec.term(store, r).hash(), r);
      },
      storage);
  return TermTable(std::move(storage), std::move(index));
}

template <StoredTermBasis B>
TermTable<B> TermTable<B>::from_hashed(Storage storage, std::span<const std::uint64_t> hashes) {
  const std::size_t n = std::visit([](const auto& store) { return store.rows(); }, storage);
  // hashes[r] is taken as the hash of row r.
  TARVEX_CHECK(hashes.size() == n, "one hash per stored row");
  RowIndex index;
  index.reserve(n);
  // A large index misses the cache on nearly every insert: ask for the slots well ahead.
  constexpr std::size_t kAhead = 16;
  for (std::size_t r = 0; r < n; ++r) {
    runtime::checkpoint_every(r);
    // Prefetches the home slot 16 rows ahead so it is cached when that insert runs. reserve(n)
    // above keeps any insert from rehashing, so the prefetched slot stays current; the last 16
    // inserts go without a prefetch.
    if (r + kAhead < n) index.prefetch(hashes[r + kAhead]);
    index.insert(hashes[r], r);
  }
  return TermTable(std::move(storage), std::move(index));
}

template <StoredTermBasis B>
std::size_t TermTable<B>::rows() const noexcept {
  return visit([](const auto& s) { return s.rows(); });
}
template <StoredTermBasis B>
std::size_t TermTable<B>::words() const noexcept {
  return visit([](const auto& s) { return s.words; });
}
template <StoredTermBasis B>
std::uint64_t TermTable<B>::n_units() const noexcept {
  return visit([](const auto& s) { return s.n_units; });
}
template <StoredTermBasis B>
std::size_t TermTable<B>::sparse_key_bytes() const noexcept {
  return visit([](const auto& s) { return s.keys.resident_bytes(); });
}

template <StoredTermBasis B>
double TermTable<B>::get(const Term& term) const {
  // A float32 coefficient widens exactly to double, and a term that is not stored reads 0.0.
  return visit([&](const auto& s) -> double {
    const std::uint64_t r = find_row<B>(s, row_index, term);
    return r == RowIndex::kNone ? 0.0 : static_cast<double>(s.coeff(static_cast<std::size_t>(r)));
  });
}

template <StoredTermBasis B>
void TermTable<B>::add(const Term& term, double coeff) {
  visit([&](auto& s) {
    using C = detail::CoeffOf<decltype(s)>;
    // The double is rounded to C before the add, so a float32 sum first rounds the coefficient to
    // float.
    add_raw<B, C>(s, row_index, term, static_cast<C>(coeff));
  });
}

template <StoredTermBasis B>
void TermTable<B>::set(const Term& term, double coeff) {
  visit([&](auto& s) {
    using C = detail::CoeffOf<decltype(s)>;
    set_raw<B, C>(s, row_index, term, static_cast<C>(coeff));
  });
}

template <StoredTermBasis B>
std::vector<std::pair<typename B::Term, double>> TermTable<B>::items() const {
  return visit([](const auto& s) {
    std::vector<std::pair<Term, double>> out;
    out.reserve(s.rows());
    RowDecoder<B> dec(s.words);
    for (std::size_t r = 0; r < s.rows(); ++r) {
      runtime::checkpoint_every(r);
      out.emplace_back(dec.term(s, r), static_cast<double>(s.coeff(r)));
    }
    return out;
  });
}

template <StoredTermBasis B>
TermTable<B> TermTable<B>::copy() const {
  Storage s = visit([](const auto& st) { return Storage(st.clone()); });
  // clone keeps row numbers, and the keys and their hashes are unchanged, so the old index still
  // points at the right rows and is copied as is.
  return TermTable(std::move(s), row_index);
}

template <StoredTermBasis B>
TermStore<double> TermTable<B>::as_f64() const {
  return visit([](const auto& s) { return s.widen(); });
}

// ---- operations ----

template <StoredTermBasis B>
void scale(TermTable<B>& sum, double factor) {
  sum.visit([&](auto& s) {
    using C = detail::CoeffOf<decltype(s)>;
    // The factor is rounded to C once, so a float32 sum multiplies in float.
    const C f = static_cast<C>(factor);
    for (C& c : s.coeffs) c = c * f;
  });
}

template <StoredTermBasis B>
void merge(TermTable<B>& sum, const TermTable<B>& other) {
  // Mixed dtypes are refused before anything changes, which lets std::get below pick other's store
  // of the same type.
  if (sum.dtype() != other.dtype())
    throw ValueError(std::string("cannot merge ") + B::kSumName + "s with different dtypes");
  sum.visit([&](auto& s) {
    using C = detail::CoeffOf<decltype(s)>;
    const auto& o = std::get<TermStore<C>>(other.storage);
    RowDecoder<B> dec(o.words);
    // An empty sum of another register size is rebuilt for other's terms, which then all fit;
    // otherwise every key is checked before the first is added, so a refusal changes nothing.
    if (!(s.rows() == 0 && s.n_units != o.n_units)) {
      const std::uint64_t plane = o.keys.plane_bits();
      // limit is the number of units the sum's planes hold. A key position of other whose unit
      // reaches it marks a term that may not fit, and only that row is decoded for check_fits, so
      // a refusal comes before any add.
      const std::uint64_t key_end = B::kKeyPlanes * plane, limit = 64 * static_cast<std::uint64_t>(s.words);
      for (std::size_t r = 0; r < o.rows(); ++r) {
        for (std::uint32_t p : o.keys.row_positions(r)) {
          if (p >= key_end) break;
          if (p % plane >= limit) check_fits<B>(dec.term(o, r), s.words);
        }
      }
    }
    // Other's terms are added in its row order, with its coefficients in the shared type C.
    for (std::size_t r = 0; r < o.rows(); ++r) add_raw<B, C>(s, sum.row_index, dec.term(o, r), o.coeffs[r]);
  });
}

template <StoredTermBasis B>
double norm_squared(const TermTable<B>& sum) {
  return sum.visit([](const auto& s) {
    // Starting at -0.0 makes an empty sum return -0.0. Any row's square, even +0.0, lifts the
    // total to +0.0 or more.
    double total = -0.0;
    for (std::size_t r = 0; r < s.rows(); ++r) {
      const double c = static_cast<double>(s.coeffs[r]);
      total += c * c;
    }
    return total;
  });
}

template <StoredTermBasis B>
void truncate(TermTable<B>& sum, std::optional<std::uint32_t> max_weight, double min_coeff) {
  retain_rows(sum, [&](std::uint32_t weight, double magnitude) {
    // A row is kept when its weight is within max_weight (any weight when none is given) and its
    // magnitude is at least min_coeff.
    return (!max_weight || weight <= *max_weight) && min_coeff <= magnitude;
  });
}

template <StoredTermBasis B>
void damp_uniform(TermTable<B>& sum, double damping) {
  sum.visit([&](auto& s) {
    using C = detail::CoeffOf<decltype(s)>;
    for (std::size_t r = 0; r < s.rows(); ++r) {
      // The factor is computed in double from the row's weight, which is read from its stored
      // positions without decoding.
      const double factor = policy::uniform_damping_factor(damping, row_weight<B>(s, r));
      // A float32 store rounds the factor to float and multiplies in float.
      if constexpr (std::is_same_v<C, double>) s.coeffs[r] = factor * s.coeffs[r];
      else s.coeffs[r] = s.coeffs[r] * static_cast<float>(factor);
    }
  });
}

template <StoredTermBasis B>
void damp_rows(TermTable<B>& sum, std::span<const double> factors) {
  sum.visit([&](auto& s) {
    using C = detail::CoeffOf<decltype(s)>;
    // factors[r] scales row r.
    TARVEX_CHECK(factors.size() == s.rows(), "one damping factor per row");
    for (std::size_t r = 0; r < s.rows(); ++r) {
      if constexpr (std::is_same_v<C, double>) s.coeffs[r] = factors[r] * s.coeffs[r];
      else s.coeffs[r] = s.coeffs[r] * static_cast<float>(factors[r]);
    }
  });
}

}  // namespace tarvex::storage
