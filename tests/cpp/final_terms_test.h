#pragma once
/// The final terms of a run that collected them, read back from its store, for the engine tests
/// of both algebras.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/engine/run_settings.h"
#include "core/storage/term_store.h"

namespace tarvex::test {

/// The run's final terms decoded from its store; every row's hash must be its term's.
template <class Basis, class C>
std::vector<std::pair<typename Basis::Term, C>> final_terms(const engine::TermRunOutput<typename Basis::Term, C>& out) {
  std::vector<std::pair<typename Basis::Term, C>> terms;
  const storage::TermStore<C>& store = *out.final_store;
  std::vector<std::uint64_t> buffer(2 * store.words);
  EXPECT_EQ(out.final_hashes.size(), store.rows());
  for (std::size_t r = 0; r < store.rows() && r < out.final_hashes.size(); ++r) {
    terms.emplace_back(store.template decode_term<Basis>(r, buffer), store.coeff(r));
    EXPECT_EQ(out.final_hashes[r], terms.back().first.hash()) << "row " << r;
  }
  return terms;
}

}  // namespace tarvex::test
