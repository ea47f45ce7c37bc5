#pragma once
/// The weighted sum of Pauli strings behind the Python class `PauliTermSum`: the shared term
/// table over the Pauli basis (first plane x, second plane z, both part of the key).

#include <cstdint>
#include <utility>
#include <vector>

#include "core/storage/term_table.h"
#include "pauli/string.h"

namespace tarvex::pauli {

using terms::Dtype;
using terms::plane_words;
using terms::Storage;
using PauliTermSum = terms::TermTable<PauliBasis>;
using RowDecoder = terms::RowDecoder<PauliBasis>;

template <class C>
TermMap<PauliString, double> materialize(const store::TermSum<C>& store) {
  return terms::materialize<PauliBasis, C>(store);
}

template <class C>
store::TermSum<C> term_sum_from_pairs(std::vector<std::pair<PauliString, C>> pairs, std::uint64_t n_units) {
  return terms::term_sum_from_pairs<PauliBasis, C>(std::move(pairs), n_units);
}

}  // namespace tarvex::pauli
