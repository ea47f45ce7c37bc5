/*
 * Stores a Pauli term sum as rows: each row keeps the sorted bit positions of one string, its x
 * positions first and then its z positions offset by the plane size, plus one coefficient. A
 * RowIndex maps string hashes to row numbers. add and set go through store_raw: prepare_store
 * checks the width, or resizes an empty store; a hash lookup confirmed by row_holds finds an
 * existing row; then the coefficient is merged into that row or a new row is appended. RowDecoder
 * turns a row back into a PauliString, and materialize, items and from_storage use it.
 * PauliTermSum holds either a float64 or a float32 store and reaches it through visit.
 */
#include "pauli/termsum.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/errors.h"
#include "core/invariant.h"

namespace tarvex::pauli {

// Words per plane are the next power of two of the qubit count, divided by 64, with at least one
// word. For example 0 or 1 qubits give 1 word, 64 give 1, 65 or 100 give 128/64 = 2, and 200 give
// 4.
std::size_t plane_words(std::uint64_t n_qubits) {
  const std::uint64_t n = std::max<std::uint64_t>(n_qubits, 1);
  // Beyond 2^63 qubits P would be 2^64: 2^58 words, which the key store refuses.
  if (n > (std::uint64_t{1} << 63)) return static_cast<std::size_t>(std::uint64_t{1} << 58);
  const std::uint64_t p = std::bit_ceil(n);
  return static_cast<std::size_t>(std::max<std::uint64_t>(p / 64, 1));
}

// The mask sizes are counted in words and compared with the plane width. The error names the
// highest qubit set in either mask. For example, with words = 1 and x bit 70 set, x needs 2 words,
// so the error reports qubit 70 beyond 64 qubits.
void check_fits(const PauliString& term, std::size_t words) {
  const std::size_t need = std::max(term.x.size(), term.z.size());
  if (need <= words) return;
  const std::size_t qubit = std::max(term.x.bit_length(), term.z.bit_length()) - 1;
  throw ValueError("tarvex: the string sets qubit " + std::to_string(qubit) + ", beyond the " +
                   std::to_string(64 * words) + " qubits that this term sum's keys hold");
}

// check_fits runs before any copy, so neither copy can run past the zero-filled vectors. Both
// results are exactly words long.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> planes_of(const PauliString& term, std::size_t words) {
  check_fits(term, words);
  std::vector<std::uint64_t> x(words, 0), z(words, 0);
  std::copy(term.x.words().begin(), term.x.words().end(), x.begin());
  std::copy(term.z.words().begin(), term.z.words().end(), z.begin());
  return {std::move(x), std::move(z)};
}

// Confirms a hash hit without decoding the row. A Y factor stores one x and one z position, so the
// number of stored positions must equal popcount(x) + popcount(z). For example, Y on qubit 0 gives
// 2 positions, {0, plane}. Once the counts match, every stored position being set in the term
// makes the row and the term equal.
bool row_holds(const SparseRows& keys, std::size_t r, const PauliString& term) {
  const std::span<const std::uint32_t> pos = keys.row_positions(r);
  if (pos.size() != static_cast<std::size_t>(term.x.popcount()) + term.z.popcount()) return false;
  const std::size_t plane = keys.plane_bits();
  for (std::uint32_t p : pos) {
    const bool set = p < plane ? term.x.test(p) : term.z.test(p - plane);
    if (!set) return false;
  }
  return true;
}

namespace {

/// Makes room for one more element under a fixed doubling rule, before anything changes.
template <class T>
void reserve_one_more(std::vector<T>& v) {
  // The growth rule is 0 → 4 → 8 → 16.
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(2 * v.capacity(), 4));
}

/// Step 1 of the merge-or-append rule, checked before the store is touched.
template <class C>
void prepare_store(store::TermSum<C>& store, const PauliString& term) {
  // Only an empty store whose register size differs is replaced. The fresh store is built and
  // checked before the assignment, so a refusal leaves the old store as it was. A non-empty store
  // keeps its n_units and accepts any string that fits its width. For example, a 10-qubit store (1
  // word) refuses a string that sets qubit 80 once it has rows, but is rebuilt with 2 words while
  // it is empty.
  if (store.rows() == 0 && store.n_units != term.n_qubits) {
    const std::size_t words = plane_words(term.n_qubits);
    store::TermSum<C> fresh(words, term.n_qubits);
    check_fits(term, words);
    store = std::move(fresh);
  } else {
    check_fits(term, store.words);
  }
}

/// Appends a row no key of which is stored yet; strong guarantee.
template <class C>
void append_row(store::TermSum<C>& store, RowIndex& row_index, const PauliString& term, std::uint64_t hash, C c) {
  // Both reservations can fail by allocation, and they happen before the keys change. After the
  // keys take the new row, the coefficient push and the index insert have room already made.
  reserve_one_more(store.coeffs);
  row_index.reserve(row_index.size() + 1);
  // rows() is read before the push, so it is the index the new row will get.
  const std::uint64_t row = store.rows();
  store.keys.push_planes(term.x.words(), term.z.words());
  store.coeffs.push_back(c);
  row_index.insert(hash, row);
}

// Replace selects set (overwrite) or add (sum). For example, add(X0, 0.5) and then add(X0, 0.25)
// leave one row holding 0.75, while a later set(X0, 0.25) leaves 0.25 in that row. The predicate
// resolves hash collisions by comparing the stored positions.
template <class C, bool Replace>
void store_raw(store::TermSum<C>& store, RowIndex& row_index, const PauliString& term, C c) {
  prepare_store(store, term);
  const std::uint64_t h = term.hash();
  const std::uint64_t r =
      row_index.find(h, [&](std::uint64_t row) { return row_holds(store.keys, static_cast<std::size_t>(row), term); });
  if (r != RowIndex::kNone) {
    C& slot = store.coeffs[static_cast<std::size_t>(r)];
    if constexpr (Replace) {
      slot = c;
    } else {
      slot = c + slot;
    }
    // A coefficient that reaches zero keeps its row, because nothing on this path removes rows.
    return;
  }
  append_row(store, row_index, term, h, c);
}

}  // namespace

template <class C>
void add_raw(store::TermSum<C>& store, RowIndex& row_index, PauliString term, C c) {
  store_raw<C, false>(store, row_index, term, c);
}

template <class C>
void set_raw(store::TermSum<C>& store, RowIndex& row_index, PauliString term, C c) {
  store_raw<C, true>(store, row_index, term, c);
}

// The sorted positions are split at the plane boundary. The last position of each run fixes how
// many words that mask needs. Only those leading words of the reused buffers are cleared and
// handed on, so the masks carry no trailing zero words. For example, with plane = 128 and
// positions {3, 130}, nx = 3/64 + 1 = 1 and nz = (130 − 128)/64 + 1 = 1, which gives x bit 3 and z
// bit 2.
template <class C>
PauliString RowDecoder::term(const store::TermSum<C>& store, std::size_t row) {
  if (words_ < store.words) invariant_failed("decode buffer must hold both planes");
  const std::span<const std::uint32_t> pos = store.keys.row_positions(row);
  const std::size_t plane = store.keys.plane_bits();
  const auto split = std::partition_point(pos.begin(), pos.end(), [&](std::uint32_t p) { return p < plane; });
  const std::size_t nx = split == pos.begin() ? 0 : *(split - 1) / 64 + 1;
  const std::size_t nz = split == pos.end() ? 0 : (pos.back() - plane) / 64 + 1;
  TARVEX_CHECK(nx <= store.words && nz <= store.words, "decoded position outside its plane");
  if (x_.size() < nx) x_.resize(nx);
  if (z_.size() < nz) z_.resize(nz);
  std::fill(x_.begin(), x_.begin() + static_cast<std::ptrdiff_t>(nx), 0);
  std::fill(z_.begin(), z_.begin() + static_cast<std::ptrdiff_t>(nz), 0);
  for (auto it = pos.begin(); it != split; ++it) x_[*it / 64] |= std::uint64_t{1} << (*it % 64);
  for (auto it = split; it != pos.end(); ++it) {
    const std::size_t b = *it - plane;
    z_[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  // The rebuilt string takes the store's n_units as its n_qubits.
  return PauliBasis::term_from_planes({x_.data(), nx}, {z_.data(), nz}, store.n_units);
}

// A single decoder is reused for every row, and coefficients are widened to double. try_emplace
// keeps the first entry for a key.
template <class C>
TermMap<PauliString, double> materialize(const store::TermSum<C>& store) {
  TermMap<PauliString, double> map;
  map.reserve(store.rows());
  RowDecoder dec(store.words);
  for (std::size_t r = 0; r < store.rows(); ++r) map.try_emplace(dec.term(store, r), static_cast<double>(store.coeff(r)));
  return map;
}

// Duplicate strings in pairs add up through add_raw. If the first string's n_qubits differs from
// n_units, prepare_store rebuilds the still-empty store for that string. For example, n_units = 10
// and a first 20-qubit string give a 20-qubit store.
template <class C>
store::TermSum<C> term_sum_from_pairs(std::vector<std::pair<PauliString, C>> pairs, std::uint64_t n_units) {
  store::TermSum<C> store(plane_words(n_units), n_units);
  RowIndex index;
  index.reserve(pairs.size());
  for (auto& [term, c] : pairs) add_raw(store, index, std::move(term), c);
  return store;
}

// The store starts empty, with 1 word and n_units 0, so the first add of a string with nonzero
// n_qubits rebuilds it to fit.
PauliTermSum::PauliTermSum(Dtype dtype)
    : storage(dtype == Dtype::F64 ? Storage(std::in_place_index<0>, 1, 0) : Storage(std::in_place_index<1>, 1, 0)) {}

// The index is rebuilt by decoding and hashing every row, in row order. Rows are taken as they
// are, with no duplicate check.
PauliTermSum PauliTermSum::from_storage(Storage storage) {
  RowIndex index;
  std::visit(
      [&](const auto& store) {
        index.reserve(store.rows());
        RowDecoder dec(store.words);
        for (std::size_t r = 0; r < store.rows(); ++r) index.insert(dec.term(store, r).hash(), r);
      },
      storage);
  return PauliTermSum(std::move(storage), std::move(index));
}

std::size_t PauliTermSum::rows() const noexcept {
  return visit([](const auto& s) { return s.rows(); });
}
std::size_t PauliTermSum::words() const noexcept {
  return visit([](const auto& s) { return s.words; });
}
std::uint64_t PauliTermSum::n_units() const noexcept {
  return visit([](const auto& s) { return s.n_units; });
}
std::size_t PauliTermSum::sparse_key_bytes() const noexcept {
  return visit([](const auto& s) { return s.keys.resident_bytes(); });
}

// A string that has no row reads as 0.0.
double PauliTermSum::get(const PauliString& term) const {
  return visit([&](const auto& s) -> double {
    const std::uint64_t r = find_row(s, row_index, term);
    return r == RowIndex::kNone ? 0.0 : static_cast<double>(s.coeff(static_cast<std::size_t>(r)));
  });
}

// The coefficient is cast to the store's precision before it is merged, so a float32 sum rounds it
// first.
void PauliTermSum::add(PauliString term, double coeff) {
  visit([&](auto& s) {
    using C = typename std::decay_t<decltype(s.coeffs)>::value_type;
    add_raw<C>(s, row_index, std::move(term), static_cast<C>(coeff));
  });
}

void PauliTermSum::set(PauliString term, double coeff) {
  visit([&](auto& s) {
    using C = typename std::decay_t<decltype(s.coeffs)>::value_type;
    set_raw<C>(s, row_index, std::move(term), static_cast<C>(coeff));
  });
}

std::vector<std::pair<PauliString, double>> PauliTermSum::items() const {
  return visit([](const auto& s) {
    std::vector<std::pair<PauliString, double>> out;
    out.reserve(s.rows());
    RowDecoder dec(s.words);
    for (std::size_t r = 0; r < s.rows(); ++r) out.emplace_back(dec.term(s, r), static_cast<double>(s.coeff(r)));
    return out;
  });
}

// Cloned rows keep their row numbers, so the index can be copied unchanged.
PauliTermSum PauliTermSum::copy() const {
  Storage s = visit([](const auto& st) { return Storage(st.clone()); });
  return PauliTermSum(std::move(s), row_index);
}

store::TermSum<double> PauliTermSum::as_f64() const {
  return visit([](const auto& s) { return s.widen(); });
}

// The template bodies live only in this file. These instantiations cover the two precisions that
// Storage holds.
template void add_raw<double>(store::TermSum<double>&, RowIndex&, PauliString, double);
template void add_raw<float>(store::TermSum<float>&, RowIndex&, PauliString, float);
template void set_raw<double>(store::TermSum<double>&, RowIndex&, PauliString, double);
template void set_raw<float>(store::TermSum<float>&, RowIndex&, PauliString, float);
template PauliString RowDecoder::term<double>(const store::TermSum<double>&, std::size_t);
template PauliString RowDecoder::term<float>(const store::TermSum<float>&, std::size_t);
template TermMap<PauliString, double> materialize<double>(const store::TermSum<double>&);
template TermMap<PauliString, double> materialize<float>(const store::TermSum<float>&);
template store::TermSum<double> term_sum_from_pairs<double>(std::vector<std::pair<PauliString, double>>, std::uint64_t);
template store::TermSum<float> term_sum_from_pairs<float>(std::vector<std::pair<PauliString, float>>, std::uint64_t);

}  // namespace tarvex::pauli
