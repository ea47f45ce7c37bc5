#include "core/storage/inverted_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace tarvex::storage {
namespace {

template <std::size_t W>
using Index = OperatorIndex<W>;
template <std::size_t W>
using Inverted = InvertedIndex<W>;

template <std::size_t W>
algebra::BasisString<W> bits(std::initializer_list<std::size_t> ps) {
  algebra::BasisString<W> s;
  for (std::size_t p : ps) s.set(p);
  return s;
}

template <std::size_t W>
void append(Index<W>& idx, const algebra::BasisString<W>& k) {
  const auto r = idx.push(k);
  ASSERT_TRUE(r);
  idx.register_fingerprint(*r, k.hash_value());
}

/// Rows of a posting, whatever its form.
template <class P>
std::vector<std::uint32_t> members(const P& posting) {
  if (!posting.dense()) return {posting.rows().begin(), posting.rows().end()};
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < posting.bits().size(); ++w)
    for (std::size_t b = 0; b < 64; ++b)
      if ((posting.bits()[w] >> b) & 1u) out.push_back(static_cast<std::uint32_t>(64 * w + b));
  return out;
}

bool bit(const std::vector<std::uint64_t>& set, std::size_t r) { return (set[r >> 6] >> (r & 63)) & 1u; }

TEST(InvertedIndex, PromotesPostingsHoldingOneSixtyFourthOfTheRows) {
  struct Case {
    std::size_t rows;
    std::vector<std::uint32_t> on_a, on_b;  // rows carrying position 200 and 201
    bool a_dense, b_dense;
  };
  const std::vector<Case> cases = {
      {128, {5, 77}, {9}, true, false},  // 2*64 >= 128 promotes, 1*64 does not
      {65, {3}, {}, false, false},       // 64 < 65 stays sparse
      {10, {2}, {7}, true, true},        // below 65 rows every non-empty posting is dense
  };
  for (const Case& c : cases) {
    Index<4> idx(8);
    for (std::size_t r = 0; r < c.rows; ++r) {
      algebra::BasisString<4> k;
      k[0] = r << 10;  // positions 10.. spell the row id
      for (auto x : c.on_a) if (x == r) k.set(200);
      for (auto x : c.on_b) if (x == r) k.set(201);
      append(idx, k);
    }
    Inverted<4> inv;
    inv.sync_to(idx);
    EXPECT_EQ(inv.synced(), c.rows);
    EXPECT_EQ(inv.posting(200).dense(), c.a_dense) << c.rows;
    EXPECT_EQ(inv.posting(201).dense(), c.b_dense) << c.rows;
    EXPECT_EQ(members(inv.posting(200)), c.on_a);
    EXPECT_EQ(members(inv.posting(201)), c.on_b);
    EXPECT_FALSE(inv.posting(202).dense());  // empty postings never promote
    EXPECT_TRUE(inv.posting(202).rows().empty());
    EXPECT_EQ(inv.parity().size(), (c.rows + 63) / 64);
    if (inv.posting(200).dense()) {
      EXPECT_EQ(inv.posting(200).bits().size(), (c.rows + 63) / 64);
    }
  }
}

TEST(InvertedIndex, IncrementalSyncsIndexOnlyNewRowsAndGrowDensePostings) {
  Index<1> idx(1);  // rows with two or more bits live in the overflow store
  Inverted<1> inv;
  std::vector<std::uint64_t> out = {~0ull, ~0ull};
  inv.combine(algebra::Positions<1>(bits<1>({0, 1})), out);
  EXPECT_TRUE(out.empty());

  append(idx, algebra::BasisString<1>{});            // row 0: in no posting, even
  append(idx, bits<1>({3}));                // row 1: inline, odd
  append(idx, bits<1>({3, 5, 63}));         // row 2: overflow, odd
  append(idx, bits<1>({5, 63}));            // row 3: overflow, even
  inv.sync_to(idx);
  EXPECT_EQ(members(inv.posting(3)), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(members(inv.posting(5)), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(members(inv.posting(63)), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(inv.parity()[0], 0b0110u);
  ASSERT_TRUE(inv.posting(3).dense());

  const std::vector<std::uint64_t> before(inv.posting(3).bits().begin(), inv.posting(3).bits().end());
  inv.sync_to(idx);  // nothing new: nothing changes, not even the forms
  EXPECT_TRUE(std::ranges::equal(inv.posting(3).bits(), before));
  EXPECT_FALSE(inv.posting(4).dense());

  for (std::size_t r = 4; r < 300; ++r) append(idx, bits<1>({10 + r % 40, 50 + r / 40}));
  append(idx, bits<1>({3, 4, 6}));  // row 300, odd
  inv.sync_to(idx);
  EXPECT_TRUE(inv.posting(3).dense());  // stays dense although 3 rows of 301 are far below 1/64
  EXPECT_EQ(inv.posting(3).bits().size(), 5u);
  EXPECT_EQ(members(inv.posting(3)), (std::vector<std::uint32_t>{1, 2, 300}));
  EXPECT_EQ(inv.parity().size(), 5u);
  EXPECT_TRUE(bit(std::vector<std::uint64_t>(inv.parity().begin(), inv.parity().end()), 300));

  // After a reset and a new sync the postings equal those of a fresh index, forms included.
  inv.reset();
  EXPECT_EQ(inv.synced(), 0u);
  EXPECT_TRUE(inv.parity().empty());
  inv.sync_to(idx);
  Inverted<1> fresh;
  fresh.sync_to(idx);
  for (std::size_t p = 0; p < 64; ++p) {
    EXPECT_EQ(inv.posting(p).dense(), fresh.posting(p).dense()) << p;
    EXPECT_EQ(members(inv.posting(p)), members(fresh.posting(p))) << p;
  }
  EXPECT_FALSE(inv.posting(3).dense());
  EXPECT_TRUE(std::equal(inv.parity().begin(), inv.parity().end(), fresh.parity().begin(), fresh.parity().end()));

  Index<1> fewer(1);
  inv.sync_to(fewer);  // fewer rows than synced: unchanged
  EXPECT_EQ(inv.synced(), 301u);
}

/// Test algebras reduced to the probe: Pauli (swap the two bits of every qubit) and Majorana
/// (the generator itself, plus the parity set for an odd number of modes).
struct PauliProbe {
  template <std::size_t W>
  static algebra::BasisString<W> probe_mask(const algebra::BasisString<W>& g) {
    algebra::BasisString<W> m;
    for (std::size_t i = 0; i < W; ++i)
      m[i] = ((g[i] << 1) & 0xAAAAAAAAAAAAAAAAull) | ((g[i] >> 1) & 0x5555555555555555ull);
    return m;
  }
  template <std::size_t W>
  static bool probe_parity(const algebra::BasisString<W>&) { return false; }
};
struct MajoranaProbe {
  template <std::size_t W>
  static algebra::BasisString<W> probe_mask(const algebra::BasisString<W>& g) { return g; }
  template <std::size_t W>
  static bool probe_parity(const algebra::BasisString<W>& g) { return g.popcount() & 1u; }
};

/// Brute-force anticommutation from the definitions, one generator bit at a time. Pauli: the
/// symplectic form (X of one meets Z of the other on the same qubit). Majorana: |G||K| - |G & K|.
template <std::size_t W>
bool pauli_anticommutes(const algebra::BasisString<W>& g, const algebra::BasisString<W>& k) {
  unsigned n = 0;
  algebra::Positions<W>::for_each(g, [&](std::uint32_t p) { n += k.test(p ^ 1u); });
  return n & 1u;
}
template <std::size_t W>
bool majorana_anticommutes(const algebra::BasisString<W>& g, const algebra::BasisString<W>& k) {
  unsigned shared = 0;
  algebra::Positions<W>::for_each(g, [&](std::uint32_t p) { shared += k.test(p); });
  return (g.popcount() * k.popcount() - shared) & 1u;
}

/// Random keys added in batches with syncs in between (mixing sparse and dense postings), random
/// generators: the combined set must be exactly the anticommuting rows, and every posting holds
/// its rows in the form the 1/64 rule gave it at the syncs so far. Keys hold up to `max_bits`
/// set bits.
template <std::size_t W>
void check_anticommuting_rows(std::uint64_t seed, std::size_t max_bits = 9) {
  std::mt19937_64 rng(seed);
  Index<W> idx(4);
  Inverted<W> inv;
  auto position = [&]() -> std::size_t {
    return rng() % 2 ? rng() % 8 : rng() % (64 * W);  // a few crowded positions, the rest rare
  };
  auto random_string = [&](std::size_t max_bits) {
    algebra::BasisString<W> k;
    for (std::size_t j = rng() % (max_bits + 1); j > 0; --j) k.set(position());
    return k;
  };
  std::vector<algebra::BasisString<W>> keys;
  std::vector<std::uint64_t> out;
  std::size_t dense = 0, sparse = 0;
  std::vector<bool> was_dense(64 * W, false);
  for (std::size_t batch : {1, 30, 5, 100, 3, 17, 900, 1, 1500}) {
    for (std::size_t i = 0; i < batch; ++i) {
      const auto k = random_string(max_bits);  // beyond 4 bits: overflow rows
      if (idx.find_with_hash(k, k.hash_value())) continue;
      append(idx, k);
      keys.push_back(k);
    }
    inv.sync_to(idx);
    // Each posting holds its rows, and is dense iff some sync ended with it holding 1/64 of all rows.
    for (std::size_t p = 0; p < 64 * W; ++p) {
      std::vector<std::uint32_t> rows;
      for (std::size_t r = 0; r < keys.size(); ++r)
        if (keys[r].test(p)) rows.push_back(static_cast<std::uint32_t>(r));
      was_dense[p] = was_dense[p] || (!rows.empty() && rows.size() * 64 >= keys.size());
      ASSERT_EQ(inv.posting(p).dense(), was_dense[p]) << "W=" << W << " position " << p;
      ASSERT_EQ(members(inv.posting(p)), rows) << "W=" << W << " position " << p;
    }
    // Copies carry both forms, whether a posting holds them itself or in a block of its own,
    // and later syncs grow the copies' postings: the rest of the run works on one.
    const Inverted<W> copied(inv);
    Inverted<W> assigned;
    assigned = copied;
    for (std::size_t p = 0; p < 64 * W; ++p) {
      ASSERT_EQ(assigned.posting(p).dense(), inv.posting(p).dense()) << "W=" << W << " position " << p;
      ASSERT_EQ(members(assigned.posting(p)), members(inv.posting(p))) << "W=" << W << " position " << p;
    }
    inv = assigned;
    for (int g_i = 0; g_i < 6; ++g_i) {
      const auto g = random_string(2 + g_i * 3);
      inv.template anticommuting<PauliProbe>(g, out);
      ASSERT_EQ(out.size(), (keys.size() + 63) / 64);
      for (std::size_t r = 0; r < keys.size(); ++r)
        ASSERT_EQ(bit(out, r), pauli_anticommutes(g, keys[r])) << "W=" << W << " row " << r;
      inv.template anticommuting<MajoranaProbe>(g, out);
      for (std::size_t r = 0; r < keys.size(); ++r)
        ASSERT_EQ(bit(out, r), majorana_anticommutes(g, keys[r])) << "W=" << W << " row " << r;
      for (std::size_t r = keys.size(); r < 64 * out.size(); ++r) ASSERT_FALSE(bit(out, r));
    }
  }
  for (std::size_t p = 0; p < 64 * W; ++p) (inv.posting(p).dense() ? dense : sparse) += 1;
  EXPECT_GT(dense, 0u);
  if (W >= 4 && max_bits <= 9) {
    EXPECT_GT(sparse, 0u);
  }
  // The identity generator selects nothing.
  inv.template anticommuting<PauliProbe>(algebra::BasisString<W>{}, out);
  for (std::uint64_t w : out) EXPECT_EQ(w, 0u);
}

/// Postings of both forms go from their own line through the index's shared blocks to blocks of
/// their own (a dense one at 1000 rows is 128 bytes, at 20000 past PostingBlocks::kMaxBytes; the
/// sparse one gets there at 40000) and keep every row, also in a copy that grows on.
TEST(InvertedIndex, PostingsBeyondTheSharedBlocksKeepTheirRows) {
  Index<1> idx(24);
  Inverted<1> inv;
  // Row r: position 0 always (dense), r + 1 in positions 1-17, position 40 on every 65th row
  // from row 64 (never 1/64 of the rows: sparse).
  const auto key = [](std::size_t r) {
    algebra::BasisString<1> k;
    k.words[0] = 1u | (std::uint64_t{r + 1} << 1) | (r % 65 == 64 ? std::uint64_t{1} << 40 : 0);
    return k;
  };
  std::vector<std::uint32_t> all, sparse;
  std::size_t r = 0;
  const auto grow_to = [&](Inverted<1>& index, std::size_t end) {
    for (; r < end; ++r) {
      append(idx, key(r));
      all.push_back(static_cast<std::uint32_t>(r));
      if (r % 65 == 64) sparse.push_back(static_cast<std::uint32_t>(r));
    }
    index.sync_to(idx);
  };
  for (const std::size_t end : {100, 1000, 20000, 40000, 70000}) {
    grow_to(inv, end);
    ASSERT_TRUE(inv.posting(0).dense());
    ASSERT_FALSE(inv.posting(40).dense());
    ASSERT_EQ(members(inv.posting(0)), all) << end;
    ASSERT_EQ(members(inv.posting(40)), sparse) << end;
  }
  EXPECT_GT(inv.posting(0).bits().size() * 8, PostingBlocks::kMaxBytes);
  EXPECT_GT(inv.posting(40).rows().size() * 4, PostingBlocks::kMaxBytes);
  Inverted<1> copied(inv);
  const std::vector<std::uint32_t> before = all;
  grow_to(copied, 75000);
  EXPECT_EQ(members(copied.posting(0)), all);
  EXPECT_EQ(members(copied.posting(40)), sparse);
  EXPECT_EQ(members(inv.posting(0)), before);  // the copy grew alone
}

TEST(InvertedIndex, CombineFindsExactlyTheAnticommutingRows) {
  check_anticommuting_rows<1>(21);
  check_anticommuting_rows<2>(22);
  check_anticommuting_rows<4>(23);
  check_anticommuting_rows<16>(24);
  check_anticommuting_rows<64>(25);
  // Dense keys: most positions are held by every block's rows.
  check_anticommuting_rows<1>(26, 24);
  check_anticommuting_rows<2>(27, 48);
  check_anticommuting_rows<4>(28, 96);
}

/// Rows staged as they are appended (whole blocks filed at once, partial ones at the sync) and
/// rows the sync decodes, mixed at random: after every sync the index equals one that decoded
/// every row, forms, members, parity and anticommuting sets included, across resets.
template <std::size_t W>
void check_staging(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto idx = std::make_unique<Index<W>>(4);
  Inverted<W> staged, plain;
  std::vector<algebra::BasisString<W>> keys;
  auto random_string = [&] {
    algebra::BasisString<W> k;
    for (std::size_t j = 1 + rng() % 9; j > 0; --j) k.set(rng() % 2 ? rng() % 6 : rng() % (64 * W));
    return k;
  };
  std::vector<std::uint64_t> a, b;
  for (std::size_t batch : {1, 5, 63, 64, 65, 200, 17, 0, 130, 3, 700, 64, 1, 90}) {
    if (batch == 0) {
      // Rows renumbered: both start over on a fresh operator index.
      idx = std::make_unique<Index<W>>(4);
      keys.clear();
      staged.reset();
      plain.reset();
      continue;
    }
    const bool stage_some = rng() % 4 != 0;
    for (std::size_t i = 0; i < batch; ++i) {
      const auto k = random_string();
      if (idx->find_with_hash(k, k.hash_value())) continue;
      const auto r = idx->push(k);
      ASSERT_TRUE(r);
      idx->register_fingerprint(*r, k.hash_value());
      keys.push_back(k);
      // Now and then a row goes unstaged: the rows after it are left to the sync as well.
      if (stage_some && rng() % 50 != 0) staged.stage(*r, k);
    }
    staged.sync_to(*idx);
    plain.sync_to(*idx);
    ASSERT_EQ(staged.synced(), keys.size());
    ASSERT_TRUE(std::ranges::equal(staged.parity(), plain.parity())) << "W=" << W;
    for (std::size_t p = 0; p < 64 * W; ++p) {
      ASSERT_EQ(staged.posting(p).dense(), plain.posting(p).dense()) << "W=" << W << " position " << p;
      ASSERT_EQ(members(staged.posting(p)), members(plain.posting(p))) << "W=" << W << " position " << p;
    }
    const auto g = random_string();
    staged.template anticommuting<PauliProbe>(g, a);
    plain.template anticommuting<PauliProbe>(g, b);
    ASSERT_EQ(a, b) << "W=" << W;
  }
}

TEST(InvertedIndex, StagedRowsIndexAsDecodedOnes) {
  check_staging<1>(31);
  check_staging<2>(32);
  check_staging<4>(33);
}

TEST(InvertedIndex, MajoranaGeneratorOfOneModeIsTheParitySetMinusItsPosting) {
  Index<1> idx(2);
  Inverted<1> inv;
  const std::vector<algebra::BasisString<1>> keys = {bits<1>({0}), bits<1>({1}), bits<1>({0, 1}), bits<1>({1, 2, 3}), {}};
  for (const auto& k : keys) append(idx, k);
  inv.sync_to(idx);
  std::vector<std::uint64_t> out;
  inv.anticommuting<MajoranaProbe>(bits<1>({0}), out);
  // Row r anticommutes iff its mode count minus its share of mode 0 is odd: rows 1, 2 and 3.
  EXPECT_EQ(out, (std::vector<std::uint64_t>{0b01110}));
  EXPECT_EQ(inv.parity()[0], 0b01011u);
}

}  // namespace
}  // namespace tarvex::storage
