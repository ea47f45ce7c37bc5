/*
 * Tests how many words a plane takes, PauliTermSum lookups, merges and row order against a map
 * oracle, how the first string fixes a sum's width and wider strings are refused, rounding on
 * float32 storage, `term_sum_from_pairs`, and TermMap ordering. `ps` builds strings from word
 * lists.
 */
#include "pauli/termsum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "core/errors.h"

namespace tarvex::pauli {
namespace {

PauliString ps(std::vector<std::uint64_t> x, std::vector<std::uint64_t> z, std::uint64_t n) {
  return PauliString::make(algebra::Bitset::from_slice(x), algebra::Bitset::from_slice(z), n);
}

TEST(PlaneWords, PowerOfTwoRule) {
  // The word count per plane is rounded up to a power of two with a minimum of 1; e.g. 129 qubits
  // need 3 words, which becomes 4.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1},   {1, 1},   {64, 1},  {65, 2},  {100, 2},
                                                         {128, 2}, {129, 4}, {256, 4}, {257, 8}, {2048, 32}};
  for (auto [n, w] : cases) EXPECT_EQ(storage::plane_words(n), w) << n;
}

TEST(PauliTermSum, AgreesWithAMapOracle) {
  // Many strings over wide masks: lookups, merges and row order against std::map plus a list.
  std::mt19937_64 rng(5);
  for (storage::Dtype dt : {storage::Dtype::F64, storage::Dtype::F32}) {
    PauliTermSum sum(dt);
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> oracle;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
    for (int i = 0; i < 5000; ++i) {
      // The small ranges force repeated keys, so `add` must merge into existing rows.
      const std::uint64_t x = rng() % 300, z = rng() % 50;  // many repeats
      // Integers from −3 to 3 are exact in float32, so the exact equality checks hold for F32 as
      // well.
      const double c = static_cast<double>(static_cast<int>(rng() % 7) - 3);
      // The same masks placed in the second word, on a 128-qubit register.
      const PauliString s = ps({0, x}, {z, 0}, 128);
      // Every third step uses `set`, which overwrites rather than adds.
      if (i % 3 == 0) {
        sum.set(s, c);
        oracle[{x, z}] = c;
      } else {
        sum.add(s, c);
        oracle[{x, z}] += c;
      }
      // Rows keep first-insertion order, and a key whose sum returns to zero keeps its row, as the
      // row count equal to the oracle size shows.
      if (order.empty() || std::find(order.begin(), order.end(), std::make_pair(x, z)) == order.end()) order.push_back({x, z});
    }
    ASSERT_EQ(sum.rows(), oracle.size());
    EXPECT_EQ(sum.row_index.size(), oracle.size());
    const auto items = sum.items();
    for (std::size_t r = 0; r < items.size(); ++r) {
      const auto key = order[r];
      EXPECT_EQ(items[r].first, ps({0, key.first}, {key.second}, 128));
      EXPECT_EQ(items[r].first.n_qubits, 128u);
      EXPECT_EQ(items[r].second, oracle[key]);
      EXPECT_EQ(sum.get(items[r].first), oracle[key]);
    }
    // A string that was never added reads as 0.
    EXPECT_EQ(sum.get(ps({1}, {}, 128)), 0.0);

    // from_storage rebuilds the same lookups; copy and as_f64 keep rows and coefficients.
    const PauliTermSum copy = sum.copy();
    // The storage is cloned and handed to `from_storage`, which must rebuild the row index for
    // `get` to work.
    const PauliTermSum rebuilt = PauliTermSum::from_storage(sum.visit([](const auto& st) { return storage::Storage(st.clone()); }));
    const storage::TermStore<double> wide = sum.as_f64();
    const storage::TermMap<PauliString, double> mat = sum.visit([](const auto& st) { return materialize(st); });
    for (std::size_t r = 0; r < items.size(); ++r) {
      EXPECT_EQ(rebuilt.get(items[r].first), items[r].second);
      EXPECT_EQ(copy.get(items[r].first), items[r].second);
      EXPECT_EQ(wide.coeffs[r], items[r].second);
      ASSERT_NE(mat.find(items[r].first), nullptr);
      EXPECT_EQ(*mat.find(items[r].first), items[r].second);
    }
    EXPECT_EQ(mat.size(), items.size());
  }
}

TEST(PauliTermSum, FirstStringFixesWidthAndWiderStringsAreRefused) {
  PauliTermSum sum;
  // An empty sum starts with one word, no units and an 8-byte sparse key.
  EXPECT_EQ(sum.words(), 1u);
  EXPECT_EQ(sum.n_units(), 0u);
  EXPECT_EQ(sum.sparse_key_bytes(), 8u);
  // The first string, on 100 qubits, fixes the sum at two words per plane.
  sum.add(ps({1}, {}, 100), 1.0);
  EXPECT_EQ(sum.words(), 2u);
  EXPECT_EQ(sum.n_units(), 100u);
  const std::size_t bytes = sum.sparse_key_bytes();
  try {
    // Qubit 128 lies outside two words, so the add is refused and the row count and key size stay
    // unchanged.
    sum.add(ps({0, 0, 1}, {}, 200), 1.0);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "tarvex: the string sets qubit 128, beyond the 128 qubits that this term sum's keys hold");
  }
  EXPECT_THROW(sum.set(ps({}, {0, 0, 0, 4}, 3), 1.0), ValueError);
  EXPECT_EQ(sum.rows(), 1u);
  EXPECT_EQ(sum.sparse_key_bytes(), bytes);
  // A string with bits beyond its own n_qubits is kept while it fits the words.
  sum.add(ps({0, 1ull << 63}, {}, 3), 2.0);
  EXPECT_EQ(sum.items()[1].first.x.word(1), 1ull << 63);

  // An empty sum refuses a first string that does not fit its own width and stays as it was.
  PauliTermSum empty;
  // The first string claims 3 qubits (one word) but sets bit 128, so the sum refuses it and stays
  // unsized.
  EXPECT_THROW(empty.add(ps({0, 0, 1}, {}, 3), 1.0), ValueError);
  EXPECT_EQ(empty.n_units(), 0u);
  EXPECT_EQ(empty.rows(), 0u);
  // The key store's width limit.
  EXPECT_THROW(empty.add(ps({1}, {}, std::uint64_t{1} << 40), 1.0), InvariantError);
}

TEST(PauliTermSum, Float32RoundsBeforeAdding) {
  PauliTermSum sum(storage::Dtype::F32);
  const PauliString s = ps({1}, {}, 1);
  sum.add(s, 0.1);
  // The value 0.1 is stored as the nearest float, which reads back as 0.10000000149011612.
  EXPECT_EQ(sum.get(s), 0.10000000149011612);
  sum.add(s, 0.2);
  // Each addend is rounded to float before the sum is formed in float.
  EXPECT_EQ(sum.get(s), static_cast<double>(0.1f + 0.2f));
  sum.set(s, 1e-50);
  // 1e-50 underflows to zero in float32.
  EXPECT_EQ(sum.get(s), 0.0);
}

TEST(TermSumFromPairs, SumsRepeatsInFirstOrder) {
  std::vector<std::pair<PauliString, float>> pairs = {
      {ps({2}, {}, 70), 1.0f}, {ps({1}, {}, 70), 2.0f}, {ps({2}, {}, 70), 0.5f}};
  // The repeat of the first key adds into its row 0 (1.0 + 0.5 = 1.5), and 70 qubits take two
  // words.
  const storage::TermStore<float> s = term_sum_from_pairs(std::move(pairs), 70);
  EXPECT_EQ(s.words, 2u);
  EXPECT_EQ(s.n_units, 70u);
  EXPECT_EQ(s.coeffs, (std::vector<float>{1.5f, 2.0f}));
  storage::RowDecoder<PauliBasis> dec(s.words);
  // The decoded term equals a 0-qubit string because n_qubits takes no part in equality.
  EXPECT_EQ(dec.term(s, 0), ps({2}, {}, 0));
  // A first string of another size re-makes the store for it.
  std::vector<std::pair<PauliString, double>> other = {{ps({1}, {}, 300), 1.0}};
  // The requested 5 units are overridden by the first string's 300 qubits: 5 words per plane round
  // up to 8.
  const storage::TermStore<double> t = term_sum_from_pairs(std::move(other), 5);
  EXPECT_EQ(t.n_units, 300u);
  EXPECT_EQ(t.words, 8u);
  storage::RowDecoder<PauliBasis> narrow(1);
  // A decoder sized for one word cannot read an 8-word row.
  EXPECT_THROW(narrow.term(t, 0), InvariantError);
}

TEST(TermMap, InsertionOrderAndReplacement) {
  storage::TermMap<PauliString, double> m;
  // Inserts keys 99 down to 0 on 7 qubits; `try_emplace` leaves any existing key alone.
  for (int i = 0; i < 100; ++i) m.try_emplace(ps({static_cast<std::uint64_t>(99 - i)}, {}, 7), i);
  // Key 5 already exists at position 94, so only its value is replaced.
  m.insert_or_assign(ps({5}, {}, 9), -1.0);
  ASSERT_EQ(m.size(), 100u);
  EXPECT_EQ(m.entries()[0].first, ps({99}, {}, 0));
  EXPECT_EQ(*m.find(ps({5}, {}, 0)), -1.0);
  EXPECT_EQ(m.entries()[94].first.n_qubits, 7u);  // the first key stays
  // A missing key gives nullptr.
  EXPECT_EQ(m.find(ps({500}, {}, 0)), nullptr);
}

}  // namespace
}  // namespace tarvex::pauli
