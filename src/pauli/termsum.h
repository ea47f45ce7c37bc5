#pragma once
/// The weighted sum of Pauli strings behind the Python class `PauliTermSum`: the shared term
/// table over the Pauli basis (first plane x, second plane z, both part of the key).

#include <cstdint>
#include <utility>
#include <vector>

#include "core/storage/term_table.h"
#include "pauli/string.h"

namespace tarvex::pauli {

using storage::Dtype;
using storage::plane_words;
using storage::Storage;
using PauliTermSum = storage::TermTable<PauliBasis>;

template <class C>
storage::TermMap<PauliString, double> materialize(const storage::TermStore<C>& store) {
  return storage::materialize<PauliBasis, C>(store);
}

template <class C>
storage::TermStore<C> term_sum_from_pairs(std::vector<std::pair<PauliString, C>> pairs, std::uint64_t n_units) {
  return storage::term_sum_from_pairs<PauliBasis, C>(std::move(pairs), n_units);
}

}  // namespace tarvex::pauli
