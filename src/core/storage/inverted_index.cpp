#include "core/storage/inverted_index.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace tarvex::storage {

template <std::size_t W>
InvertedIndex<W>::InvertedIndex() : postings_(kPositions), block_(64 * W, 0) {}

template <std::size_t W>
void InvertedIndex<W>::reset() {
  for (Posting& p : postings_) p.release();
  parity_.clear();
  std::fill(block_.begin(), block_.end(), 0);
  synced_ = staged_end_ = 0;
  staged_parity_ = 0;
  touched_ = {};
}

namespace {

/// Transposes a 64 x 64 bit matrix in place: afterwards bit i of a[q] is what bit q of a[i] was.
void transpose64(std::uint64_t* a) noexcept {
  std::uint64_t m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = (k + j + 1) & ~j) {
      const std::uint64_t t = ((a[k] >> j) ^ a[k + j]) & m;
      a[k] ^= t << j;
      a[k + j] ^= t;
    }
  }
}

}  // namespace

template <std::size_t W>
void InvertedIndex<W>::sync_to(const OperatorIndex<W>& index) {
  const std::size_t end = index.n_rows();
  if (staged_end_ > end) {
    // Staged rows the index no longer holds (it was replaced without a reset): left unfiled.
    std::fill(block_.begin(), block_.end(), 0);
    staged_end_ = synced_;
    staged_parity_ = 0;
  }
  // Rows staged whole blocks at a time may all be filed already; their postings' promotion is
  // still this sync's.
  if (synced_ >= end && touched_.is_zero()) return;
  const std::size_t first = synced_;
  const std::size_t words = (std::max(end, first) + 63) / 64;
  try {
    parity_.resize(words, 0);
    for (std::size_t b = first / 64; first < end && 64 * b < end; ++b) {
      const std::size_t from = std::max(first, 64 * b);
      const std::size_t to = std::min(end, 64 * b + 64);
      // Staged rows (only ever at the start of the first block) are in the scratch already.
      const std::size_t decode_from = std::max(from, std::min(staged_end_, to));
      if (to - from < kBlockRows)
        sync_rows(index, from, decode_from, to, words, touched_);
      else
        sync_block(index, b, from, decode_from, to, words, touched_);
    }
    synced_ = staged_end_ = std::max(end, first);
    staged_parity_ = 0;
    // A posting no new row touched cannot have reached 1/64 of the rows: its count stayed while
    // the rows grew.
    algebra::Positions<W> positions(touched_);
    std::uint32_t p;
    while (positions.next(p)) {
      Posting& q = postings_[p];
      if (!q.dense_ && std::size_t{q.size_} * 64 >= synced_) promote(q, words);
    }
    touched_ = {};
  } catch (...) {
    // A half-indexed range would give wrong anticommutation sets; start over at the next sync.
    reset();
    throw;
  }
}

template <std::size_t W>
void InvertedIndex<W>::file_staged() {
  // A full block of staged rows: filed now, as the next sync would file them.
  try {
    const std::size_t words = (staged_end_ + 63) / 64;
    parity_.resize(words, 0);
    file_scratch(synced_ / 64, staged_parity_, words, touched_);
    synced_ = staged_end_;
    staged_parity_ = 0;
  } catch (...) {
    reset();
    throw;
  }
}

template <std::size_t W>
void InvertedIndex<W>::file(Posting& posting, std::size_t b, std::uint64_t rows, std::size_t words) {
  if (posting.dense_) {
    // Dense postings grow when a row lands beyond them; combine reads a shorter one as zeros.
    if (posting.size_ <= b) posting.grow_words(words);
    posting.words()[b] |= rows;
    return;
  }
  while (rows) {
    posting.push_row(static_cast<std::uint32_t>(64 * b + static_cast<std::size_t>(std::countr_zero(rows))));
    rows &= rows - 1;
  }
}

template <std::size_t W>
void InvertedIndex<W>::sync_rows(const OperatorIndex<W>& index, std::size_t first, std::size_t decode_from,
                                 std::size_t end, std::size_t words, algebra::BasisString<W>& touched) {
  // A few rows: one posting write per set bit costs less than transposing a whole block.
  std::uint64_t* block = block_.data();
  for (std::size_t r = first; r < end; ++r) {
    algebra::BasisString<W> key;
    if (r < decode_from) {
      // Staged: taken out of the scratch, which is left zero.
      for (std::size_t j = 0; j < W; ++j) key.words[j] = std::exchange(block[64 * j + (r & 63)], 0);
    } else {
      key = index.row(static_cast<std::uint32_t>(r));
    }
    const std::size_t b = r >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (r & 63);
    parity_[b] |= static_cast<std::uint64_t>(key.popcount() & 1u) << (r & 63);
    for (std::size_t j = 0; j < W; ++j) {
      std::uint64_t set = key.words[j];
      touched.words[j] |= set;
      while (set) {
        file(postings_[64 * j + static_cast<std::size_t>(std::countr_zero(set))], b, bit, words);
        set &= set - 1;
      }
    }
  }
}

template <std::size_t W>
void InvertedIndex<W>::sync_block(const OperatorIndex<W>& index, std::size_t b, std::size_t first,
                                  std::size_t decode_from, std::size_t end, std::size_t words,
                                  algebra::BasisString<W>& touched) {
  // Decoding whole keys and transposing them per 64 rows turns one scattered posting write
  // per set bit into one write per (position, block), in ascending row order.
  std::uint64_t* block = block_.data();
  std::uint64_t parity = first < decode_from ? staged_parity_ : 0;
  for (std::size_t r = decode_from; r < end; ++r) {
    const algebra::BasisString<W> key = index.row(static_cast<std::uint32_t>(r));
    const std::size_t i = r & 63;
    for (std::size_t j = 0; j < W; ++j) block[64 * j + i] = key.words[j];
    parity |= static_cast<std::uint64_t>(key.popcount() & 1u) << i;
  }
  file_scratch(b, parity, words, touched);
}

template <std::size_t W>
void InvertedIndex<W>::file_scratch(std::size_t b, std::uint64_t parity, std::size_t words,
                                    algebra::BasisString<W>& touched) {
  // Rows of the block outside the range hold zeros in the scratch: they add nothing.
  parity_[b] |= parity;
  std::uint64_t* block = block_.data();
  for (std::size_t j = 0; j < W; ++j) {
    std::uint64_t* part = block + 64 * j;
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < 64; ++i) used |= part[i];
    if (used == 0) continue;
    touched.words[j] |= used;
    transpose64(part);
    for (std::size_t q = 0; q < 64; ++q)
      if (part[q] != 0) file(postings_[64 * j + q], b, part[q], words);
    std::fill(part, part + 64, 0);
  }
}

template <std::size_t W>
void InvertedIndex<W>::promote(Posting& posting, std::size_t words) {
  posting.make_dense(words);
}

template class InvertedIndex<1>;
template class InvertedIndex<2>;
template class InvertedIndex<4>;
template class InvertedIndex<8>;
template class InvertedIndex<16>;
template class InvertedIndex<32>;
template class InvertedIndex<64>;

}  // namespace tarvex::storage
