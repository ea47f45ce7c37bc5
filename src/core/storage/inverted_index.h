#pragma once
/// Per-partition map from bit position to the rows whose key has that bit set, and the parity of
/// every row's key. XOR-ing the postings of a generator's probe positions yields, for all rows at
/// once, whether each row anticommutes with the generator, at the cost of those postings alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/algebra/strings.h"
#include "core/invariant.h"
#include "core/storage/flat_vector.h"
#include "core/storage/operator_index.h"
#include "core/storage/posting.h"

namespace tarvex::storage {

template <std::size_t W>
class InvertedIndex {
 public:
  static constexpr std::size_t kPositions = 64 * W;

  /// The rows holding one position (posting.h).
  using Posting = storage::Posting;

  /// 64*W empty sparse postings, no rows.
  InvertedIndex();

  /// Forgets every row (after the partition's rows were renumbered); posting buffers are released
  /// (blocks from the index's PostingBlocks go back to its free lists).
  void reset();

  /// Indexes the rows appended to index since the last call.
  void sync_to(const OperatorIndex<W>& index);

  /// Takes the key of a row just appended to the operator index while it is at hand, so that
  /// the sync files it without decoding it again: a whole block of staged rows is filed at once
  /// (transposed, as the sync would), a partial one at the next sync. Only a row right after
  /// the synced and staged ones is taken; the sync decodes any other. Postings, forms and
  /// parity after each sync are those of a sync that decoded every row.
  void stage(std::size_t row, const algebra::BasisString<W>& key) {
    if (row != staged_end_) return;
    const std::size_t i = row & 63;
    std::uint64_t* block = block_.data();
    for (std::size_t j = 0; j < W; ++j) block[64 * j + i] = key.words[j];
    staged_parity_ |= static_cast<std::uint64_t>(key.popcount() & 1u) << i;
    ++staged_end_;
    if (i == 63) file_staged();
  }

  /// Leaves in out a bit set over rows 0 .. synced()-1: bit r is the parity of the number of the
  /// given positions at which row r's key has a set bit. out's buffer is reused between calls.
  template <class Words>
  void combine(algebra::Positions<W> positions, Words& out) const {
    fold(positions, out, [](std::uint64_t& o, std::uint64_t bits) { o ^= bits; });
  }

  /// Leaves in out a bit set over rows 0 .. synced()-1: bit r set when row r's key has a set bit
  /// at any of the given positions. out's buffer is reused between calls.
  template <class Words>
  void any_of(algebra::Positions<W> positions, Words& out) const {
    fold(positions, out, [](std::uint64_t& o, std::uint64_t bits) { o |= bits; });
  }

  /// The rows that anticommute with a generator, through the algebra's probe: the postings of
  /// the probe mask, and the parity set when the algebra asks for it.
  template <class A, class Ctx, class Words>
  void anticommuting(const Ctx& ctx, Words& out) const {
    const algebra::BasisString<W> mask = A::probe_mask(ctx);
    combine(algebra::Positions<W>(mask), out);
    if (A::probe_parity(ctx)) xor_words(out, parity_);
  }

  /// Turns a sparse posting of this index into a dense one of `words` words; a dense posting is
  /// left alone.
  void promote(Posting& posting, std::size_t words);

  std::size_t synced() const noexcept { return synced_; }
  /// Bit r set iff row r's key has an odd number of set bits.
  std::span<const std::uint64_t> parity() const noexcept { return {parity_.data(), parity_.size()}; }
  const Posting& posting(std::size_t p) const {
    TARVEX_CHECK(p < kPositions, "inverted index position out of range");
    return postings_[p];
  }

 private:
  /// out ^= src over the shorter of the two.
  template <class Out, class Src>
  static void xor_words(Out& out, const Src& src) noexcept {
    const std::size_t n = std::min(out.size(), src.size());
    std::uint64_t* o = out.data();
    const std::uint64_t* s = src.data();
    for (std::size_t i = 0; i < n; ++i) o[i] ^= s[i];
  }

  /// Zeroes out over rows 0 .. synced()-1, then applies op(word of out, word of a posting) for
  /// the postings of the given positions, a sparse one as a word per row.
  template <class Words, class Op>
  void fold(algebra::Positions<W> positions, Words& out, Op op) const {
    out.assign((synced_ + 63) / 64, 0);
    const std::size_t limit = 64 * out.size();
    std::uint64_t* o = out.data();
    std::uint32_t p;
    while (positions.next(p)) {
      TARVEX_CHECK(p < kPositions, "inverted index position out of range");
      const Posting& q = postings_[p];
      if (q.dense_) {
        const std::span<const std::uint64_t> bits = q.bits();
        // A dense posting may be shorter than the rows: the rest of its words are zero.
        const std::size_t n = std::min(out.size(), bits.size());
        for (std::size_t i = 0; i < n; ++i) op(o[i], bits[i]);
      } else if (q.size_ != 0) {
        const std::span<const std::uint32_t> rows = q.rows();
        // Rows are ascending: checking the last bounds them all.
        TARVEX_CHECK(rows.back() < limit, "inverted index row out of range");
        for (const std::uint32_t r : rows) op(o[r >> 6], std::uint64_t{1} << (r & 63));
      }
    }
  }

  /// Below this many rows in a block, the scratch is scattered by set bits instead of transposed.
  static constexpr std::size_t kBlockRows = 16;

  /// Adds the rows set in `rows` (a word of block b) to a posting; a dense one grows to `words`.
  /// A sparse one that reaches `promote_at` / 64 rows turns dense (`words` words) first: the
  /// sync that files it ends with promote_at rows, so it would be promoted then anyway.
  [[gnu::always_inline]] inline void file(Posting& posting, std::size_t b, std::uint64_t rows, std::size_t words,
                                          std::size_t promote_at);
  /// Files rows first .. end-1 of one 64-row block (all in block b) under their positions; ORs
  /// their keys into touched. Rows first .. decode_from-1 are staged in the scratch already;
  /// the rest are decoded from the index.
  void sync_block(const OperatorIndex<W>& index, std::size_t b, std::size_t first, std::size_t decode_from,
                  std::size_t end, std::size_t words, std::size_t promote_at, algebra::BasisString<W>& touched);
  /// Files the scratch's rows first .. end-1 (of block b, parity bits given) under their
  /// positions and leaves the scratch zero; ORs the positions used into touched. Many rows are
  /// transposed a block at a time; a few are scattered by set bit into the column scratch.
  /// `promote_at` as for file (SIZE_MAX: no posting turns dense here).
  void file_scratch(std::size_t b, std::size_t first, std::size_t end, std::uint64_t parity, std::size_t words,
                    std::size_t promote_at, algebra::BasisString<W>& touched);
  /// Files the staged rows, a whole block of them: they become synced.
  void file_staged();

  /// Posting p: the rows whose key has bit position p set, for p in 0 .. 64·W - 1.
  Postings postings_;
  /// The parity set: bit r set when row r's key has an odd number of set bits.
  FlatVector<std::uint64_t> parity_;
  /// Catch-up scratch: one 64-row block's keys, word j of row i at [64·j + i], transposed in
  /// place so that entry 64·j + q holds the block's rows with position 64·j + q set. Between
  /// calls it holds the staged rows' keys and zeros elsewhere.
  std::vector<std::uint64_t> block_;
  /// Scatter scratch: entry 64·j + q holds the rows of the block being filed with position
  /// 64·j + q set; zero between calls.
  std::vector<std::uint64_t> cols_;
  /// Rows 0 .. synced_ - 1 are indexed; the operator index may hold more.
  std::size_t synced_ = 0;
  /// Rows synced_ .. staged_end_ - 1 are staged in the scratch, all in synced_'s block.
  std::size_t staged_end_ = 0;
  /// The staged rows' parity bits, at their places in their block.
  std::uint64_t staged_parity_ = 0;
  /// Positions filed since the last sync ended: only these postings can have reached 1/64.
  algebra::BasisString<W> touched_;
};

extern template class InvertedIndex<1>;
extern template class InvertedIndex<2>;
extern template class InvertedIndex<4>;
extern template class InvertedIndex<8>;
extern template class InvertedIndex<16>;
extern template class InvertedIndex<32>;
extern template class InvertedIndex<64>;

}  // namespace tarvex::storage
