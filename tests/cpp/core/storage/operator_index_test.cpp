/*
 * Tests OperatorIndex, which keeps each key as a row in a flat byte row store (a count entry plus
 * inline positions, or a marker whose positions live in an overflow key) and finds rows through an
 * open-addressed slot table of fingerprints. A key only becomes findable after two calls in order:
 * push stores the row, then register_fingerprint or register_probed files it in the slot table.
 * The tests pin the sizing rules of both tables, the probe order, rehash and rebuild, and the row
 * ceiling, then check random keys against a std::map. The last three tests exercise the free
 * helpers that turn words into byte positions and back.
 */
#include "core/storage/operator_index.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <vector>

namespace tarvex::storage {
namespace {

template <std::size_t W>
using Index = OperatorIndex<W>;

// Builds a key with exactly the listed positions set; duplicate positions just set the same bit
// again.
template <std::size_t W>
algebra::BasisString<W> bits(std::initializer_list<std::size_t> ps) {
  algebra::BasisString<W> s;
  for (std::size_t p : ps) s.set(p);
  return s;
}

/// Inserts the way the engines do: look up, then push and register at once.
template <std::size_t W>
std::uint32_t insert(Index<W>& idx, const algebra::BasisString<W>& k) {
  // The hash is computed once and used for both the lookup and the registration, so the row is
  // filed under the same fingerprint the lookup probed.
  const std::uint64_t h = k.hash_value();
  if (auto r = idx.find_with_hash(k, h)) return *r;
  const auto r = idx.push(k);
  // push returns no value only when the row ceiling refuses it; a refusal here fails the calling
  // test instead of crashing on the dereference below.
  EXPECT_TRUE(r.has_value());
  idx.register_fingerprint(*r, h);
  return *r;
}

TEST(OperatorIndex, InlineHintIsClamped) {
  struct Case {
    std::size_t hint, max_inline, stride;
  };
  // The stride is max_inline + 1, a count entry plus room for max_inline positions; hint 0 is
  // raised to 1 and hint 40 is cut to 32.
  for (const Case c : {Case{0, 1, 2}, Case{5, 5, 6}, Case{32, 32, 33}, Case{40, 32, 33}}) {
    const Index<1> idx(c.hint);
    EXPECT_EQ(idx.max_inline(), c.max_inline) << c.hint;
    EXPECT_EQ(idx.stride(), c.stride) << c.hint;
    // A fresh index already has 16 slots but no row storage; the row store is allocated on the
    // first push.
    EXPECT_EQ(idx.slot_count(), 16u);
    EXPECT_EQ(idx.row_capacity(), 0u);
    EXPECT_EQ(idx.n_rows(), 0u);
  }
}

TEST(OperatorIndex, RowStoreCapacityFollowsGrowthRule) {
  Index<1> idx(1);  // stride 2, one byte per entry: minimum 8 entries
  std::vector<std::size_t> caps;
  for (std::size_t i = 0; i < 9; ++i) {
    ASSERT_TRUE(idx.push(bits<1>({i})));
    caps.push_back(idx.row_capacity());
  }
  // With stride 2, eight entries hold four rows, so the fifth push doubles capacity to 16 and the
  // ninth doubles it to 32.
  EXPECT_EQ(caps, (std::vector<std::size_t>{8, 8, 8, 8, 16, 16, 16, 16, 32}));

  Index<4> wide(1);  // two bytes per entry: minimum 4 entries
  ASSERT_TRUE(wide.push(bits<4>({200})));
  EXPECT_EQ(wide.row_capacity(), 4u);
  ASSERT_TRUE(wide.push(bits<4>({201})));
  ASSERT_TRUE(wide.push(bits<4>({202})));
  EXPECT_EQ(wide.row_capacity(), 8u);

  // With stride 33, a single row is larger than the minimum, so capacity starts at exactly one row
  // and then doubles to 66.
  Index<1> big(32);  // one row (33 entries) already exceeds the minimum
  ASSERT_TRUE(big.push(algebra::BasisString<1>{}));
  EXPECT_EQ(big.row_capacity(), 33u);
  ASSERT_TRUE(big.push(bits<1>({1})));
  EXPECT_EQ(big.row_capacity(), 66u);
}

TEST(OperatorIndex, WithCapacityPresizesBothTables) {
  // Three rows at stride 2 make 6 entries; one row would make 2, which is raised to the minimum of
  // 4.
  EXPECT_EQ(Index<4>::with_capacity(1, 3).row_capacity(), 6u);
  EXPECT_EQ(Index<4>::with_capacity(1, 3).slot_count(), 16u);
  EXPECT_EQ(Index<4>::with_capacity(1, 1).row_capacity(), 4u);  // the minimum
  EXPECT_EQ(Index<1>::with_capacity(1, 0).row_capacity(), 0u);
  struct Case {
    std::size_t n, slots;
  };
  // Each pair marks where the slot count steps up: it is the smallest power of two, at least 16,
  // for which (n + 1) * 10 < slots * 7, e.g. n = 10 gives 110 < 112 and keeps 16, while n = 11
  // gives 120 ≥ 112 and needs 32.
  for (const Case c : {Case{0, 16}, Case{10, 16}, Case{11, 32}, Case{21, 32}, Case{22, 64}, Case{43, 64},
                       Case{44, 128}, Case{88, 128}, Case{89, 256}, Case{1000, 2048}}) {
    Index<2> idx = Index<2>::with_capacity(3, c.n);
    EXPECT_EQ(idx.slot_count(), c.slots) << c.n;
    // n pushes never reallocate the row store; n + 1 registrations never grow the slot table.
    const std::size_t cap = idx.row_capacity();
    for (std::size_t i = 0; i < c.n; ++i) {
      algebra::BasisString<2> k;
      k[0] = i + 1;
      insert(idx, k);
    }
    ASSERT_EQ(idx.n_rows(), c.n);
    EXPECT_EQ(idx.row_capacity(), cap) << c.n;
    algebra::BasisString<2> extra;
    extra[1] = ~0ull;
    ASSERT_TRUE(idx.push(extra));
    // The extra row is registered directly, without a lookup, so this checks that the presized
    // table takes an (n + 1)th registration without growing.
    idx.register_fingerprint(static_cast<std::uint32_t>(c.n), extra.hash_value());
    EXPECT_EQ(idx.slot_count(), c.slots) << c.n;
  }
}

TEST(OperatorIndex, SlotTableDoublesBeforeReachingSevenTenths) {
  Index<1> idx(4);
  // Eleven used slots of 16 keep 110 < 112, so the table does not grow yet; the twelfth would
  // reach 120 and forces the doubling checked below.
  for (std::size_t i = 0; i < 11; ++i) insert(idx, bits<1>({i}));
  EXPECT_EQ(idx.slot_count(), 16u);
  insert(idx, bits<1>({11}));
  EXPECT_EQ(idx.slot_count(), 32u);
  EXPECT_EQ(idx.used(), 12u);
  // After the table doubles, every earlier row must still be found under its own number, which
  // shows growth re-filed the old slots.
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(idx.find_with_hash(bits<1>({i}), bits<1>({i}).hash_value()), std::optional<std::uint32_t>(i));
  for (std::size_t i = 12; i < 200; ++i) insert(idx, bits<1>({i % 64, (i * 7) % 64, (i * 13) % 64}));
  EXPECT_LT(idx.used() * 10, idx.slot_count() * 7);
}

TEST(OperatorIndex, ProbeStartOfReferenceFingerprint) {
  // The reference fingerprint has the same low bits under both masks, so it starts at slot 13 in a
  // 16-slot or a 32-slot table.
  EXPECT_EQ(probe_start(0x993D6596u) & 15, 13u);
  EXPECT_EQ(probe_start(0x993D6596u) & 31, 13u);
  Index<1> idx(1);
  const algebra::BasisString<1> zero;
  ASSERT_EQ(algebra::fingerprint_of(zero.hash_value()), 0x993D6596u);
  insert(idx, zero);
  // In an otherwise empty table the first registration lands exactly on its probe start, with no
  // walk.
  EXPECT_EQ(idx.slots()[13].row(), 0u);
  EXPECT_EQ(idx.slots()[13].fingerprint, 0x993D6596u);
}

TEST(OperatorIndex, InlineAndOverflowRowsRoundTrip) {
  Index<2> idx(1);
  // max_inline is 1 here, so the first two keys fit inline and the two-position key must go to
  // overflow.
  const algebra::BasisString<2> zero, one = bits<2>({77}), two = bits<2>({3, 127});
  EXPECT_EQ(insert(idx, zero), 0u);
  EXPECT_EQ(insert(idx, one), 1u);
  EXPECT_EQ(insert(idx, two), 2u);
  const auto rows = idx.rows();
  // Each row takes two entries: a count of 0, a count of 1 followed by position 77, and for row 2
  // only a marker with a zeroed entry, since its positions are held as an overflow key.
  EXPECT_EQ(std::vector<int>(rows.begin(), rows.end()), (std::vector<int>{0, 0, 1, 77, 255, 0}));
  EXPECT_EQ(idx.overflow_count(), 1u);
  EXPECT_EQ(idx.row(0), zero);
  EXPECT_EQ(idx.row(1), one);
  EXPECT_EQ(idx.row(2), two);
  EXPECT_EQ(idx.overflow_key(2), two);
  for (const auto& k : {zero, one, two}) EXPECT_TRUE(idx.find_with_hash(k, k.hash_value()));
  std::vector<std::uint32_t> seen;
  idx.for_each_position(2, [&](std::uint32_t p) { seen.push_back(p); });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{3, 127}));
  // Row 3 was never pushed, and row 1 is inline, so it has no overflow key; both calls must throw
  // rather than return something.
  EXPECT_THROW(idx.row(3), InvariantError);
  EXPECT_THROW(idx.overflow_key(1), InvariantError);
}

TEST(OperatorIndex, EqualFingerprintsProbeOnAndCompareRows) {
  // Filing different keys under one forged hash forces every lookup past fingerprint matches
  // onto the row test: same count with other positions, other count, and whole overflow keys.
  Index<4> idx(2);
  const std::uint64_t h = 0x0123456789ABCDEFull;
  const std::vector<algebra::BasisString<4>> keys = {bits<4>({1, 200}), bits<4>({1, 201}), bits<4>({1}),
                                            bits<4>({1, 2, 3}), bits<4>({1, 2, 4}), algebra::BasisString<4>{}};
  // Every key is filed under the same forged hash, so they fill consecutive slots starting here,
  // wrapping modulo 16.
  const std::size_t start = probe_start(algebra::fingerprint_of(h)) & 15;
  for (std::uint32_t r = 0; r < keys.size(); ++r) {
    ASSERT_EQ(idx.push(keys[r]), std::optional<std::uint32_t>(r));
    idx.register_fingerprint(r, h);
    EXPECT_EQ(idx.slots()[(start + r) & 15].row(), r);
  }
  for (std::uint32_t r = 0; r < keys.size(); ++r) EXPECT_EQ(idx.find_with_hash(keys[r], h), std::optional(r));
  // Neither key is stored, yet both share the fingerprint and length of stored keys, so only the
  // row comparison can reject them.
  EXPECT_FALSE(idx.find_with_hash(bits<4>({2, 200}), h));
  EXPECT_FALSE(idx.find_with_hash(bits<4>({1, 2, 5}), h));
  EXPECT_FALSE(idx.find_with_hash(bits<4>({1}), h + 1));  // other fingerprint: not filed there
}

TEST(OperatorIndex, RehashKeepsFilledTablesAndRefilesOnGrowth) {
  Index<8> idx(3);
  std::vector<algebra::BasisString<8>> keys;
  for (std::size_t i = 0; i < 9; ++i) keys.push_back(bits<8>({i * 50, i * 50 + 1, 511 - i, 300 + i}));
  for (const auto& k : keys) insert(idx, k);
  const std::vector<OperatorIndex<8>::Slot> before(idx.slots().begin(), idx.slots().end());
  // Nine rows stay under 0.7 of 16 slots; requests for 8 or 16 must leave the filled table and its
  // slot contents untouched.
  idx.rehash_to(8);
  idx.rehash_to(16);
  ASSERT_EQ(idx.slot_count(), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(idx.slots()[i].row(), before[i].row());
  // A request of 17 is rounded up to the next power of two, 32, and every row is re-filed.
  idx.rehash_to(17);
  EXPECT_EQ(idx.slot_count(), 32u);
  EXPECT_EQ(idx.used(), keys.size());
  for (std::uint32_t r = 0; r < keys.size(); ++r) EXPECT_EQ(idx.find_with_hash(keys[r], keys[r].hash_value()), std::optional(r));

  Index<1> empty(1);
  empty.rehash_to(64);
  EXPECT_EQ(empty.slot_count(), 64u);
  // Unlike a filled table, an empty one may shrink: 64 slots go down to the 16-slot floor.
  empty.rehash_to(0);  // an empty table is rebuilt at the requested size, 16 at least
  EXPECT_EQ(empty.slot_count(), 16u);
  EXPECT_FALSE(empty.find_with_hash(algebra::BasisString<1>{}, algebra::BasisString<1>{}.hash_value()));
}

/// Growth re-files the held slots in slot order, each from its start slot to the first free one,
/// also where clusters of one fingerprint cross 64-slot blocks and wrap past the table's end.
TEST(OperatorIndex, GrowthRefilesHeldSlotsInSlotOrder) {
  std::mt19937_64 rng(5);
  // 701 * 10 = 7010 stays below 1024 * 7 = 7168, so 700 rows fit in 1024 slots, and the loop below
  // adds no growth.
  Index<1> idx = Index<1>::with_capacity(1, 700);
  ASSERT_EQ(idx.slot_count(), 1024u);
  // Hashes whose probe start falls in the last eight of 1024 slots form clusters that must wrap
  // past the end to slot 0.
  std::vector<std::uint64_t> hot;  // filed many times each; starting in the last slots, they wrap
  for (std::uint64_t h = 1; hot.size() < 3; ++h)
    if ((probe_start(algebra::fingerprint_of(h)) & 1023) >= 1016) hot.push_back(h);
  hot.push_back(rng());
  for (std::uint32_t r = 0; r < 700; ++r) {
    // Every fourth row goes to one of the four hot hashes, so each is filed about 44 times and its
    // cluster runs long.
    const std::uint64_t h = r % 4 == 0 ? hot[r / 4 % hot.size()] : rng();
    ASSERT_EQ(idx.push(bits<1>({r % 64})), std::optional(r));
    idx.register_fingerprint(r, h);
  }
  ASSERT_EQ(idx.slot_count(), 1024u);
  ASSERT_NE(idx.slots()[0].held, 0u);  // a cluster wraps
  for (const std::size_t t : {2048u, 4096u, 8192u}) {
    const std::vector<Index<1>::Slot> before(idx.slots().begin(), idx.slots().end());
    // The expected table is rebuilt independently: held slots taken in slot order, each placed by
    // linear probing from its start slot, with Slot{0, 0} as empty.
    std::vector<Index<1>::Slot> want(t, Index<1>::Slot{0, 0});
    for (const auto& s : before) {
      if (s.empty()) continue;
      std::size_t i = probe_start(s.fingerprint) & (t - 1);
      while (!want[i].empty()) i = (i + 1) & (t - 1);
      want[i] = s;
    }
    idx.rehash_to(t);
    ASSERT_EQ(idx.slot_count(), t);
    EXPECT_EQ(idx.used(), 700u);
    for (std::size_t i = 0; i < t; ++i) {
      EXPECT_EQ(idx.slots()[i].held, want[i].held) << "slot " << i << " of " << t;
      EXPECT_EQ(idx.slots()[i].fingerprint, want[i].fingerprint) << "slot " << i << " of " << t;
    }
  }
}

/// A probe that missed files its row where the walk ended: the slot table comes out exactly as
/// with a lookup followed by a fresh registration, across the table's growth.
TEST(OperatorIndex, ProbedRegistrationMatchesFreshRegistration) {
  std::mt19937_64 rng(11);
  // Both indexes see the same key sequence; only the way a missing key is filed differs.
  Index<2> walked(3), probed(3);
  for (int i = 0; i < 5000; ++i) {
    algebra::BasisString<2> k;
    // Keys have one to six random positions out of 128, so duplicates recur and the hit path is
    // exercised too.
    for (int b = 0; b < 1 + static_cast<int>(rng() % 6); ++b) k.set(rng() % 128);
    const std::uint64_t h = k.hash_value();
    insert(walked, k);
    const auto p = probed.probe(k, h);
    // On a hit, probe must return the same row a plain lookup in the other index returns.
    if (p.row != Index<2>::kEmpty) {
      EXPECT_EQ(walked.find_with_hash(k, h), std::optional(p.row));
      continue;
    }
    const auto r = probed.push(k);
    ASSERT_TRUE(r);
    // On a miss, the probe result is reused so the row is filed at the slot where the walk ended,
    // without a second walk.
    probed.register_probed(*r, p);
  }
  ASSERT_EQ(probed.slot_count(), walked.slot_count());
  for (std::size_t i = 0; i < walked.slot_count(); ++i) {
    EXPECT_EQ(probed.slots()[i].row(), walked.slots()[i].row());
    EXPECT_EQ(probed.slots()[i].fingerprint, walked.slots()[i].fingerprint);
  }
}

TEST(OperatorIndex, PushedButUnregisteredRowIsInvisible) {
  Index<1> idx(2);
  const auto k = bits<1>({4, 9});
  ASSERT_TRUE(idx.push(k));
  // The row exists in the store, but lookups go through the slot table only, so until it is
  // registered it cannot be found.
  EXPECT_FALSE(idx.find_with_hash(k, k.hash_value()));
  idx.register_fingerprint(0, k.hash_value());
  EXPECT_EQ(idx.find_with_hash(k, k.hash_value()), std::optional<std::uint32_t>(0));
  // Registering a row number that was never pushed must throw.
  EXPECT_THROW(idx.register_fingerprint(1, 0), InvariantError);
}

TEST(OperatorIndex, CeilingRefusesPushAndLeavesIndexUnchanged) {
  EXPECT_EQ(kRowCeiling, 0xFFFFFFFEu);
  EXPECT_EQ(row_ceiling(), kRowCeiling);
  {
    // The ceiling is lowered for this scope only and restored on exit, as checked after the block.
    const ScopedRowCeiling lowered(3);
    EXPECT_EQ(row_ceiling(), 3u);
    Index<1> idx(1);
    // With max_inline 1, every two-position key is an overflow row, so the refusal below covers
    // the overflow store as well.
    for (std::size_t i = 0; i < 3; ++i) insert(idx, bits<1>({i, i + 10}));  // overflow rows
    const std::vector<std::uint8_t> rows(idx.rows().begin(), idx.rows().end());
    const std::size_t cap = idx.row_capacity();
    // A refused push, inline or overflow, must leave the row count, overflow count, capacity and
    // bytes exactly as before.
    EXPECT_FALSE(idx.push(bits<1>({40, 41})));
    EXPECT_FALSE(idx.push(bits<1>({40})));
    EXPECT_EQ(idx.n_rows(), 3u);
    EXPECT_EQ(idx.overflow_count(), 3u);
    EXPECT_EQ(idx.row_capacity(), cap);
    EXPECT_EQ(std::vector<std::uint8_t>(idx.rows().begin(), idx.rows().end()), rows);
    // A rebuild is refused the same way when the ceiling is below the rows it would keep.
    const ScopedRowCeiling tighter(2);
    // Keeping all three rows exceeds the ceiling of 2 and is refused; dropping row 1 keeps two,
    // which the ceiling allows.
    EXPECT_FALSE(idx.rebuild(1, [](std::uint32_t) { return true; }));
    EXPECT_TRUE(idx.rebuild(1, [](std::uint32_t r) { return r != 1; }));
  }
  EXPECT_EQ(row_ceiling(), kRowCeiling);
  const ScopedRowCeiling clamped(0xFFFFFFFFu);
  EXPECT_EQ(row_ceiling(), kRowCeiling);
}

TEST(OperatorIndex, RebuildRenumbersKeptRowsInOrder) {
  Index<2> idx(2);
  std::vector<algebra::BasisString<2>> keys;
  // Three positions exceed max_inline 2, so these rows overflow; key 3 is swapped for a single
  // position so that it stays inline.
  for (std::size_t i = 0; i < 7; ++i) keys.push_back(bits<2>({i, 64 + i, 127 - i}));  // all overflow at 2
  keys[3] = bits<2>({5});
  for (const auto& k : keys) insert(idx, k);
  // The rebuilt index keeps rows 0, 2 and 5, numbered 0, 1 and 2 in their old order, and is built
  // with a new inline hint of 4.
  const auto kept = idx.rebuild(4, [](std::uint32_t r) { return r == 0 || r == 2 || r == 5; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->n_rows(), 3u);
  EXPECT_EQ(kept->max_inline(), 4u);
  // At max_inline 4, all three kept keys fit inline, so nothing is left in overflow.
  EXPECT_EQ(kept->overflow_count(), 0u);
  // The new stride of 5 is multiplied by all 7 old rows, not just by the 3 kept ones.
  EXPECT_EQ(kept->row_capacity(), 5u * 7u);  // sized for all old rows
  const std::size_t old_ids[] = {0, 2, 5};
  for (std::uint32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(kept->row(r), keys[old_ids[r]]);
    EXPECT_EQ(kept->find_with_hash(keys[old_ids[r]], keys[old_ids[r]].hash_value()), std::optional(r));
  }
  EXPECT_FALSE(kept->find_with_hash(keys[1], keys[1].hash_value()));
}

/// Random keys of every weight class against a std::map, per width: lookups, rows and positions.
template <std::size_t W>
void check_against_map(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Index<W> idx(6);
  std::map<std::array<std::uint64_t, W>, std::uint32_t> oracle;
  auto random_key = [&] {
    algebra::BasisString<W> k;
    // Up to 11 draws give at most 11 distinct positions, so keys fall on both sides of max_inline
    // 6 and reach overflow.
    const std::size_t n = rng() % 12;  // crosses the inline limit of 6
    for (std::size_t j = 0; j < n; ++j) k.set(rng() % (64 * W));
    return k;
  };
  for (int i = 0; i < 3000; ++i) {
    const auto k = random_key();
    const auto found = idx.find_with_hash(k, k.hash_value());
    const auto it = oracle.find(k.words);
    ASSERT_EQ(found.has_value(), it != oracle.end()) << "W=" << W;
    if (found) {
      ASSERT_EQ(*found, it->second);
      continue;
    }
    const std::uint32_t r = insert(idx, k);
    // Row numbers are handed out in order, so each new key must get the count of keys stored so
    // far.
    ASSERT_EQ(r, oracle.size());
    oracle.emplace(k.words, r);
  }
  std::size_t overflow = 0;
  for (const auto& [words, r] : oracle) {
    algebra::BasisString<W> k;
    k.words = words;
    ASSERT_EQ(idx.row(r), k);
    overflow += k.popcount() > 6;
    // A row's entries past its positions stay zero, however its positions were written.
    const auto rows = idx.rows();
    const std::size_t st = idx.stride();
    // A marker in the first entry means an overflow row with no inline positions, so all its later
    // entries must be zero.
    const std::size_t m = rows[r * st] == Index<W>::kSentinel ? 0 : rows[r * st];
    for (std::size_t e = 1 + m; e < st; ++e) ASSERT_EQ(rows[r * st + e], 0u) << "W=" << W << " row " << r;
    std::vector<std::uint32_t> stored, expect;
    idx.for_each_position(r, [&](std::uint32_t p) { stored.push_back(p); });
    algebra::Positions<W>::for_each(k, [&](std::uint32_t p) { expect.push_back(p); });
    ASSERT_EQ(stored, expect);
  }
  EXPECT_EQ(idx.overflow_count(), overflow);
  EXPECT_GT(overflow, 0u);
  // After 3000 mixed inserts and lookups, the slot table must still keep the load below seven
  // tenths.
  EXPECT_LT(idx.used() * 10, idx.slot_count() * 7);
}

TEST(OperatorIndex, RandomKeysAgreeWithMapAtEveryWidth) {
  check_against_map<1>(1);
  check_against_map<2>(2);
  check_against_map<4>(3);
  check_against_map<8>(4);
  check_against_map<16>(5);
  check_against_map<32>(6);
  check_against_map<64>(7);
  // Byte positions are compressed where the processor can: the portable writer as well.
  const ScopedBytewisePositions portable;
  check_against_map<1>(11);
  check_against_map<2>(12);
  check_against_map<4>(13);
}

TEST(OperatorIndex, CompressedPositionsListEverySetBit) {
  if (!compress_positions_available()) GTEST_SKIP() << "no byte compress on this processor";
  std::mt19937_64 rng(5);
  const std::vector<std::array<std::uint64_t, 4>> fixed = {
      {0, 0, 0, 0}, {~0ull, 0, 0, 0}, {~0ull, ~0ull, ~0ull, ~0ull}, {1, 0, 0, 1ull << 63}, {0, 0x8000000000000001ull, 0, 0}};
  std::vector<std::array<std::uint64_t, 4>> cases = fixed;
  for (int i = 0; i < 200; ++i) cases.push_back({rng() & rng(), rng(), rng() & rng() & rng(), rng() | rng()});
  for (const auto& words : cases) {
    for (std::size_t n_words = 1; n_words <= 4; ++n_words) {
      std::vector<std::uint8_t> expect;
      for (std::size_t j = 0; j < n_words; ++j)
        for (std::size_t b = 0; b < 64; ++b)
          if (words[j] >> b & 1u) expect.push_back(static_cast<std::uint8_t>(64 * j + b));
      // Guard bytes around the output: only the positions themselves are written.
      std::vector<std::uint8_t> out(expect.size() + 72, 0xAB);
      // Positions are numbered 64 * word + bit over the first n_words words, so four words span 0
      // to 255 and each fits in one byte.
      const std::size_t n = compress_positions(words.data(), n_words, out.data() + 4);
      ASSERT_EQ(n, expect.size());
      EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 4 + static_cast<std::ptrdiff_t>(n)), expect);
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i >= 4 && i < 4 + n) continue;
        ASSERT_EQ(out[i], 0xAB) << "byte " << i << " written";
      }
    }
  }
}

TEST(OperatorIndex, ExpandedPositionsSetEveryListedBitAndReadNoFurther) {
  if (!compress_positions_available()) GTEST_SKIP() << "no byte compress on this processor";
  // The list ends where a page without access begins: a read past the m positions faults.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // The second page is made inaccessible, so a list that ends at the page boundary makes any read
  // past its last position fault.
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  std::uint8_t* const end = static_cast<std::uint8_t*>(map) + page;
  std::mt19937_64 rng(9);
  for (std::size_t n_words = 1; n_words <= 2; ++n_words) {
    for (std::size_t m = 0; m <= 32; ++m) {
      for (int trial = 0; trial < 20; ++trial) {
        // m distinct positions, ascending; the last trials take the top ones (63, 64, 127).
        std::vector<std::uint8_t> all(64 * n_words);
        for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<std::uint8_t>(p);
        // The last two trials reverse the order instead of shuffling, so the first m entries are
        // the highest positions.
        if (trial < 18) std::shuffle(all.begin(), all.end(), rng);
        else std::reverse(all.begin(), all.end());
        std::vector<std::uint8_t> listed(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m));
        std::sort(listed.begin(), listed.end());
        // got starts as all ones, so the checks below also show expand_positions overwrites whole
        // words rather than OR-ing into them.
        std::array<std::uint64_t, 2> expect{}, got{~0ull, ~0ull};
        for (const std::uint8_t p : listed) expect[p >> 6] |= std::uint64_t{1} << (p & 63);
        std::copy(listed.begin(), listed.end(), end - m);
        expand_positions(end - m, m, n_words, got.data());
        for (std::size_t j = 0; j < n_words; ++j) ASSERT_EQ(got[j], expect[j]) << "m=" << m << " word " << j;
        // With one word requested, the second word must keep its all-ones fill.
        if (n_words == 1) {
          ASSERT_EQ(got[1], ~0ull) << "a second word written";
        }
      }
    }
  }
  munmap(map, 2 * page);
}

}  // namespace
}  // namespace tarvex::storage
