#pragma once
/// Per-partition dictionary between basis strings and dense row ids.
///
/// A key is stored as the ascending list of its set positions in a fixed-stride row; keys with
/// more set bits than a row holds live whole in an overflow store. Lookups go through an
/// open-addressing table of (row id, fingerprint) slots and read a row only once the fingerprint
/// matches, so a miss costs a few 8-byte slot reads and no allocation.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"
#include "core/invariant.h"
#include "core/storage/byte_positions.h"
#include "core/storage/flat_vector.h"

namespace tarvex::storage {

/// Most rows one operator index may hold; every row id stays below the empty-slot marker.
inline constexpr std::uint32_t kRowCeiling = 0xFFFFFFFEu;

namespace detail {
inline std::atomic<std::uint32_t> row_ceiling{kRowCeiling};
}  // namespace detail

/// The row ceiling in force (kRowCeiling unless a test lowered it).
inline std::uint32_t row_ceiling() noexcept { return detail::row_ceiling.load(std::memory_order_relaxed); }

/// Test seam: lowers the row ceiling of every operator index in the process while alive, so the
/// ceiling path of the engines can be reached with a handful of rows. Values above kRowCeiling
/// are clamped. Restores the previous ceiling on destruction; not for use while a run is active
/// on another thread.
class ScopedRowCeiling {
 public:
  explicit ScopedRowCeiling(std::uint32_t ceiling) noexcept
      : previous_(detail::row_ceiling.exchange(ceiling < kRowCeiling ? ceiling : kRowCeiling)) {}
  ~ScopedRowCeiling() { detail::row_ceiling.store(previous_); }
  ScopedRowCeiling(const ScopedRowCeiling&) = delete;
  ScopedRowCeiling& operator=(const ScopedRowCeiling&) = delete;

 private:
  std::uint32_t previous_;
};

/// Start slot of a fingerprint (before masking): the splitmix64 finaliser of the widened value.
inline std::uint64_t probe_start(std::uint32_t fingerprint) noexcept {
  std::uint64_t x = static_cast<std::uint64_t>(fingerprint) * 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/// kBytePositions[v]: the set bits of the byte v, ascending, one per byte from the low end (zero
/// bytes after them). Adding 8k to every byte gives the positions of byte k of a word.
inline constexpr auto kBytePositions = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned n = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (v >> b & 1u) t[v] |= std::uint64_t{b} << (8 * n++);
  }
  return t;
}();

/// kSingleBit[i] = 1 << i: decoding a row ORs table entries instead of shifting by a variable.
inline constexpr auto kSingleBit = [] {
  std::array<std::uint64_t, 64> t{};
  for (std::size_t i = 0; i < 64; ++i) t[i] = std::uint64_t{1} << i;
  return t;
}();

template <std::size_t W>
class OperatorIndex {

 public:
  using Key = algebra::BasisString<W>;
  using Position = algebra::PositionT<W>;

  /// Header of a row whose key lives in the overflow store.
  static constexpr Position kSentinel = std::numeric_limits<Position>::max();
  /// Row id of an empty slot.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::size_t kMaxInline = 32;
  static constexpr std::size_t kMinSlots = 16;
  /// Smallest non-zero row-store capacity, in entries (eight bytes' worth).
  static constexpr std::size_t kMinRowCapacity = sizeof(Position) == 1 ? 8 : 4;

  /// One entry of the slot table: a row and its key's fingerprint. The row is held plus one,
  /// so that a free slot is all zero bytes and a table fresh from the system is all free.
  struct Slot {
    /// Row id + 1; 0 for a free slot.
    std::uint32_t held;
    std::uint32_t fingerprint;
    /// The row id, kEmpty for a free slot.
    std::uint32_t row() const noexcept { return held - 1; }
    bool empty() const noexcept { return held == 0; }
    static Slot of(std::uint32_t row, std::uint32_t fingerprint) noexcept { return Slot{row + 1, fingerprint}; }
  };

  /// An empty index storing up to min(max(hint, 1), 32) positions inline, with 16 slots.
  explicit OperatorIndex(std::size_t inline_hint = 0);

  /// An empty index pre-sized so that n rows can be pushed and n + 1 registered without growth.
  static OperatorIndex with_capacity(std::size_t inline_hint, std::size_t n);

  /// Appends key as row n_rows(); empty (and nothing changed) when the index is at the row
  /// ceiling. The caller registers the new row before the next lookup and never pushes a key
  /// the index already holds.
  [[nodiscard]] std::optional<std::uint32_t> push(const Key& key) {
    const std::uint32_t id = push_id(key);
    if (id == kEmpty) return std::nullopt;
    return id;
  }

  /// push with the row id in a plain integer, kEmpty for a refusal: the merge's hot path, where
  /// an optional assembled in memory made the caller wait for the row's stores to drain.
  [[nodiscard]] std::uint32_t push_id(const Key& key) {
    const std::size_t c = n_rows_;
    if (c + 1 > row_ceiling()) return kEmpty;
    const std::size_t need = (c + 1) * stride_;
    const std::uint32_t m = key.popcount();
    const bool spills = m > max_inline_;
    // Reserve everything before the first write so a failed allocation leaves the index whole.
    if (rows_.capacity() < need) grow_rows(need);
    if (spills) reserve_overflow(c);
    rows_.resize(need);
    Position* row = rows_.data() + c * stride_;
    if (spills) {
      row[0] = kSentinel;
      add_overflow(c, key);
    } else {
      row[0] = static_cast<Position>(m);
      bool written = false;
      if constexpr (sizeof(Position) == 1) {
        if (compress_positions_) {
          compress_positions(key.words.data(), W, row + 1);
          written = true;
        } else if (rows_.capacity() >= need + 8) {
          write_positions_by_byte(key, row + 1, m);
          written = true;
        }
      }
      if (!written) {
        Position* out = row + 1;
        algebra::Positions<W>::for_each(key, [&](std::uint32_t p) { *out++ = static_cast<Position>(p); });
      }
    }
    n_rows_ = c + 1;
    return static_cast<std::uint32_t>(c);
  }

  /// Files a pushed row under the fingerprint of its key's hash; grows the table first when
  /// this registration would bring the load to 0.7.
  void register_fingerprint(std::uint32_t row, std::uint64_t hash) {
    TARVEX_CHECK(row < n_rows_, "operator index row out of range");
    if ((used_ + 1) * 10 >= slots_.size() * 7) rehash_to(2 * slots_.size());
    const std::uint32_t f = algebra::fingerprint_of(hash);
    std::size_t i = probe_start(f) & mask_;
    while (!slots_[i].empty()) i = (i + 1) & mask_;
    slots_[i] = Slot::of(row, f);
    ++used_;
  }

  /// What one walk of the slot table learnt about a key: its row, or where it would be filed.
  struct Probe {
    /// The key's row id, or kEmpty when the index does not hold the key.
    std::uint32_t row;
    std::uint32_t fingerprint;
    /// The free slot that ended the walk (meaningful when row is kEmpty).
    std::size_t slot;
  };

  /// Looks key up, given its hash. A miss remembers the free slot where the walk ended, so that
  /// register_probed files the new row without walking again.
  Probe probe(const Key& key, std::uint64_t hash) const {
    const std::uint32_t f = algebra::fingerprint_of(hash);
    const Slot* slots = slots_.data();
    std::size_t i = probe_start(f) & mask_;
    if (used_ == 0) return Probe{kEmpty, f, i};
    for (;;) {
      const Slot s = slots[i];
      if (s.empty()) return Probe{kEmpty, f, i};
      if (s.fingerprint == f && row_equals(s.row(), key)) return Probe{s.row(), f, i};
      i = (i + 1) & mask_;
    }
  }

  /// register_fingerprint for a row pushed after a missed probe (no other registration in
  /// between): files it in the probe's free slot unless the table must grow first.
  void register_probed(std::uint32_t row, const Probe& p) {
    TARVEX_CHECK(row < n_rows_ && p.slot < slots_.size(), "operator index row out of range");
    if ((used_ + 1) * 10 >= slots_.size() * 7) {
      rehash_to(2 * slots_.size());
      std::size_t i = probe_start(p.fingerprint) & mask_;
      while (!slots_[i].empty()) i = (i + 1) & mask_;
      slots_[i] = Slot::of(row, p.fingerprint);
    } else {
      TARVEX_CHECK(slots_[p.slot].empty(), "operator index probe is stale");
      slots_[p.slot] = Slot::of(row, p.fingerprint);
    }
    ++used_;
  }

  /// Row id of the registered row equal to key, given key's hash.
  std::optional<std::uint32_t> find_with_hash(const Key& key, std::uint64_t hash) const {
    if (used_ == 0) return std::nullopt;
    const Probe p = probe(key, hash);
    if (p.row == kEmpty) return std::nullopt;
    return p.row;
  }

  /// The slot a key of this hash probes first.
  const Slot* first_slot(std::uint64_t hash) const noexcept {
    return slots_.data() + (probe_start(algebra::fingerprint_of(hash)) & mask_);
  }

  /// Asks the cache for row r's entries, the line it starts in and the one it ends in (a row of
  /// 16-bit positions often straddles two); a hint: r need not be valid.
  void prefetch_row(std::uint32_t r) const noexcept {
    if (r >= n_rows_) return;
    const Position* row = rows_.data() + static_cast<std::size_t>(r) * stride_;
    __builtin_prefetch(row);
    __builtin_prefetch(row + stride_ - 1);
  }

  /// The key of row r. Positions ascend, so the words fill one after another in a register
  /// and bounding the last position bounds them all.
  Key row(std::uint32_t r) const {
    const Position* row = row_ptr(r);
    const std::size_t m = row[0];
    if (m == kSentinel) return overflow_key(r);
    Key k;
    if (m == 0) return k;
    TARVEX_CHECK(row[m] < Key::kBits, "operator index position out of range");
    if constexpr (sizeof(Position) == 1) {
      // A row written by compress_positions is read back by its vector inverse.
      if (compress_positions_) {
        expand_positions(row + 1, m, W, k.words.data());
        return k;
      }
    }
    if constexpr (W == 1) {
      // Two accumulators and a table of single bits: a load and an OR per position.
      std::uint64_t a = 0, b = 0;
      std::size_t j = 1;
      for (; j + 1 <= m; j += 2) {
        a |= kSingleBit[row[j]];
        b |= kSingleBit[row[j + 1]];
      }
      if (j == m) a |= kSingleBit[row[j]];
      k.words[0] = a | b;
    } else if constexpr (W == 2) {
      // Each position goes to one of two words without a branch: the word a key's positions
      // cross into is a different place in every row, and guessing it cost a miss a row.
      std::uint64_t lo = 0, hi = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        const std::size_t p = row[j];
        const std::uint64_t bit = kSingleBit[p & 63];
        const std::uint64_t upper = std::uint64_t{0} - static_cast<std::uint64_t>(p >> 6);
        lo |= bit & ~upper;
        hi |= bit & upper;
      }
      k.words[0] = lo;
      k.words[1] = hi;
    } else {
      std::size_t at = row[1] >> 6;
      std::uint64_t w = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        const std::size_t p = row[j];
        if ((p >> 6) != at) {
          k.words[at] = w;
          w = 0;
          at = p >> 6;
        }
        w |= kSingleBit[p & 63];
      }
      k.words[at] = w;
    }
    return k;
  }

  /// Calls visit(position) for every set position of row r, ascending.
  template <class F>
  void for_each_position(std::uint32_t r, F&& visit) const {
    const Position* row = row_ptr(r);
    const std::size_t m = row[0];
    if (m == kSentinel) {
      algebra::Positions<W>::for_each(overflow_key(r), visit);
      return;
    }
    if (m == 0) return;
    TARVEX_CHECK(row[m] < Key::kBits, "operator index position out of range");
    for (std::size_t j = 1; j <= m; ++j) visit(static_cast<std::uint32_t>(row[j]));
  }

  /// Resizes the slot table to the smallest power of two >= max(n, 16); a table holding
  /// entries is never shrunk or rebuilt at its own size. Fingerprints are re-filed as stored.
  /// A cancelled call stops here (runtime::Cancelled) with the table as it was; a registration
  /// it stops leaves its row unfiled, in a store the stopped run discards.
  void rehash_to(std::size_t n);

  /// A new index with inline_hint positions holding the rows r for which keep(r) is true, in
  /// ascending order and renumbered densely; empty when the row ceiling is reached.
  template <class Keep>
  std::optional<OperatorIndex> rebuild(std::size_t inline_hint, Keep&& keep) const {
    OperatorIndex out = with_capacity(inline_hint, n_rows_);
    for (std::size_t r = 0; r < n_rows_; ++r) {
      if (!keep(static_cast<std::uint32_t>(r))) continue;
      const Key k = row(static_cast<std::uint32_t>(r));
      const auto id = out.push(k);
      if (!id) return std::nullopt;
      out.register_fingerprint(*id, k.hash_value());
    }
    return out;
  }

  std::size_t n_rows() const noexcept { return n_rows_; }
  std::size_t max_inline() const noexcept { return max_inline_; }
  std::size_t stride() const noexcept { return stride_; }
  /// Number of rows whose key lives in the overflow store.
  std::size_t overflow_count() const noexcept { return overflow_keys_.size(); }
  /// Reserved entries of the row store (its capacity, not its length).
  std::size_t row_capacity() const noexcept { return rows_.capacity(); }
  /// Length of the slot table (allocated at exactly this length).
  std::size_t slot_count() const noexcept { return slots_.size(); }
  std::size_t used() const noexcept { return used_; }
  /// The row store: stride() entries per row; entry 0 is the count or kSentinel.
  std::span<const Position> rows() const noexcept { return {rows_.data(), rows_.size()}; }
  std::span<const Slot> slots() const noexcept { return {slots_.data(), slots_.size()}; }

  /// The whole key of a sentinel row.
  const Key& overflow_key(std::uint32_t r) const {
    const std::size_t b = r >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (r & 63);
    if (b >= overflow_blocks_.size() || !(overflow_blocks_[b].bits & bit)) [[unlikely]]
      invariant_failed("no entry found for key");
    const OverflowBlock& blk = overflow_blocks_[b];
    return overflow_keys_[blk.rank + static_cast<std::size_t>(std::popcount(blk.bits & (bit - 1)))];
  }

 private:
  /// Overflow rows are found by rank: per 64-row block, the overflow rows before the block and a
  /// bit per row. Rows are appended in id order, so the keys stay in id order and a lookup is
  /// one block read and one popcount.
  struct OverflowBlock {
    /// Bit i set when row 64b + i is an overflow row (b this block's index).
    std::uint64_t bits = 0;
    /// Overflow rows before this block: the index in overflow_keys_ of its first one.
    std::uint64_t rank = 0;
  };

  const Position* row_ptr(std::uint32_t r) const {
    TARVEX_CHECK(r < n_rows_, "operator index row out of range");
    return rows_.data() + static_cast<std::size_t>(r) * stride_;
  }

  /// Equal count plus every stored position present in key means the strings are equal.
  bool row_equals(std::uint32_t r, const Key& key) const {
    const Position* row = rows_.data() + static_cast<std::size_t>(r) * stride_;
    const std::size_t e = row[0];
    if (e == kSentinel) return overflow_key(r) == key;
    if (e != key.popcount()) return false;
    if (e == 0) return true;
    TARVEX_CHECK(row[e] < Key::kBits, "operator index position out of range");
    std::uint64_t missing = 0;
    for (std::size_t j = 1; j <= e; ++j) {
      const std::size_t p = row[j];
      missing |= ~(key.words[p >> 6] >> (p & 63)) & 1u;
    }
    return missing == 0;
  }

  /// Writes the m set positions of key (byte-sized positions) from out on: eight at a time for
  /// each non-zero byte of the key, every store eight bytes long. The stores reach up to eight
  /// bytes past the last position, which the caller's row store has room for; those bytes are
  /// left zero, as the row's unused entries must be.
  static void write_positions_by_byte(const Key& key, Position* out, std::uint32_t m) noexcept
    requires(sizeof(Position) == 1)
  {
    Position* const first = out;
    for (std::size_t j = 0; j < W; ++j) {
      const std::uint64_t w = key.words[j];
      // The high bit of every non-zero byte of w.
      std::uint64_t nonzero = (((w & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | w) & 0x8080808080808080ull;
      while (nonzero) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(nonzero)) >> 3;
        const unsigned v = static_cast<unsigned>(w >> (8 * k)) & 0xFFu;
        const std::uint64_t at = kBytePositions[v] + (64 * j + 8 * k) * 0x0101010101010101ull;
        std::memcpy(out, &at, 8);
        out += std::popcount(v);
        nonzero &= nonzero - 1;
      }
    }
    const std::uint64_t zero = 0;
    std::memcpy(first + m, &zero, 8);
  }

  void grow_rows(std::size_t need);
  void reserve_overflow(std::size_t r);
  void add_overflow(std::size_t r, const Key& key);

  /// The row store: stride_ entries per row, row r at r·stride_. Entry 0 is the key's number
  /// of set bits m, or kSentinel for an overflow row; entries 1..m are the set bit positions in
  /// ascending order (0 .. 64·W - 1); the rest of the row is unused.
  EngineVector<Position> rows_;
  /// Open-addressing table, a power of two long, probed linearly from probe_start(fingerprint).
  EngineVector<Slot> slots_;
  /// The whole keys of the overflow rows, in row order.
  EngineVector<Key> overflow_keys_;
  /// Per 64 rows: which are overflow rows, and how many come before.
  EngineVector<OverflowBlock> overflow_blocks_;
  std::size_t n_rows_ = 0;
  /// Inline positions: the most set bits a row holds itself (1..kMaxInline).
  std::size_t max_inline_ = 1;
  /// max_inline_ + 1: the count entry and the positions.
  std::size_t stride_ = 2;
  /// slots_.size() - 1.
  std::size_t mask_ = kMinSlots - 1;
  /// Registered rows: slots in use.
  std::size_t used_ = 0;
  /// Byte positions are written by compress_positions (asked once, kept beside the rows).
  bool compress_positions_ = sizeof(Position) == 1 && compress_positions_available();
};

extern template class OperatorIndex<1>;
extern template class OperatorIndex<2>;
extern template class OperatorIndex<4>;
extern template class OperatorIndex<8>;
extern template class OperatorIndex<16>;
extern template class OperatorIndex<32>;
extern template class OperatorIndex<64>;

}  // namespace tarvex::storage
