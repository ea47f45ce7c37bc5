#pragma once
/// The weighted sum of Majorana monomials behind the Python class `MajoranaTermSum`: the shared
/// term table over the Majorana basis. A row stores the mode mask (the key) and its prefix
/// parity on the store's register; the store's n_units is its mode count.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/storage/term_table.h"
#include "majorana/monomial.h"

namespace tarvex::majorana {

using MajoranaTermSum = storage::TermTable<MajoranaBasis>;

/// Every row as (monomial on the store's register, coefficient widened to 64 bits).
template <class C>
storage::TermMap<MajoranaMonomial, double> materialize(const storage::TermStore<C>& store) {
  return storage::materialize<MajoranaBasis, C>(store);
}

/// A store for n_modes modes filled with the pairs in order (equal masks summed into the row of
/// the first).
template <class C>
storage::TermStore<C> term_sum_from_pairs(std::vector<std::pair<MajoranaMonomial, C>> pairs, std::uint64_t n_modes) {
  return storage::term_sum_from_pairs<MajoranaBasis, C>(std::move(pairs), n_modes);
}

}  // namespace tarvex::majorana
