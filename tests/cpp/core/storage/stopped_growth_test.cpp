// A stop while a term store, a row index or a term map grows (millions of elements, in pieces)
// leaves it as it was; growth within one piece makes no check.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/runtime/cancel.h"
#include "core/storage/row_index.h"
#include "core/storage/sparse.h"
#include "core/storage/term_map.h"
#include "pauli/string.h"

namespace tarvex::storage {
namespace {

/// Runs f as a call that was cancelled before it started.
template <class F>
void as_cancelled_call(F&& f) {
  runtime::CancelToken token;
  token.cancel();
  const runtime::CancelScope scope(&token, nullptr);
  f();
}

std::uint64_t spread(std::uint64_t r) { return (r + 1) * 0x9E3779B97F4A7C15ull; }

TEST(StoppedGrowth, RowIndex) {
  // 98303 entries fill 131072 slots to their limit; the next insert re-files them into 262144.
  const std::uint64_t n = 98303;
  RowIndex index;
  index.reserve(n);
  for (std::uint64_t r = 0; r < n; ++r) index.insert(spread(r), r);
  RowIndex small;
  as_cancelled_call([&] {
    EXPECT_THROW(index.insert(spread(n), n), runtime::Cancelled);
    for (std::uint64_t r = 0; r < 1000; ++r) small.insert(spread(r), r);
  });
  const auto rows_of = [](const RowIndex& ix, std::uint64_t count) {
    for (std::uint64_t r = 0; r < count; ++r)
      if (ix.find(spread(r), [&](std::uint64_t row) { return row == r; }) != r) return false;
    return true;
  };
  EXPECT_EQ(index.size(), n);
  EXPECT_TRUE(rows_of(index, n));
  EXPECT_EQ(index.find(spread(n), [](std::uint64_t) { return true; }), RowIndex::kNone);
  EXPECT_TRUE(rows_of(small, 1000));
  index.insert(spread(n), n);
  EXPECT_TRUE(rows_of(index, n + 1));
}

TEST(StoppedGrowth, TermMapKeepsItsEntriesInOrder) {
  // Keys past 256 qubits live on the heap, so a key moved and not moved back would show.
  const auto term = [](std::uint64_t i) {
    const std::vector<std::uint64_t> x = {i, 0, 0, 0, 1};
    return pauli::PauliString::make(algebra::Bitset::from_slice(x), algebra::Bitset::from_slice(x), 300);
  };
  TermMap<pauli::PauliString, double> map;
  map.reserve(runtime::kPieceElements<std::pair<pauli::PauliString, double>> + 1);
  std::uint64_t n = 0;
  for (; n < map.entries().capacity(); ++n) map.try_emplace(term(n), static_cast<double>(n));
  as_cancelled_call([&] { EXPECT_THROW(map.try_emplace(term(n), -1.0), runtime::Cancelled); });
  ASSERT_EQ(map.size(), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(map.entries()[i].first, term(i)) << i;
    ASSERT_EQ(*map.find(term(i)), static_cast<double>(i)) << i;
  }
  EXPECT_EQ(map.find(term(n)), nullptr);
}

TEST(StoppedGrowth, KeyStoreKeepsItsRowsAndCapacity) {
  // 131072 rows of 64 positions fill 2^23 positions; the next row doubles them, two pieces to move.
  SparseRows rows(1);
  const std::vector<std::uint64_t> all = {~0ull}, none = {0};
  for (int r = 0; r < 131072; ++r) rows.push_planes(all, none);
  ASSERT_EQ(rows.positions().size(), rows.positions().capacity());
  const std::size_t bytes = rows.resident_bytes();
  as_cancelled_call([&] { EXPECT_THROW(rows.push_planes(none, all), runtime::Cancelled); });
  EXPECT_EQ(rows.rows(), 131072u);
  EXPECT_EQ(rows.resident_bytes(), bytes);
  std::vector<std::uint64_t> p0(1), p1(1);
  rows.decode_into(131071, p0, p1);
  EXPECT_EQ(p0, all);
  EXPECT_EQ(p1, none);
  rows.push_planes(none, all);
  rows.decode_into(131072, p0, p1);
  EXPECT_EQ(p1, all);
}

}  // namespace
}  // namespace tarvex::storage
