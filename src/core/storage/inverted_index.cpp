#include "core/storage/inverted_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace tarvex::storage {

template <std::size_t W>
InvertedIndex<W>::InvertedIndex() : postings_(kPositions), block_(64 * W, 0), cols_(64 * W, 0) {}

template <std::size_t W>
void InvertedIndex<W>::reset() {
  postings_.clear();
  parity_.clear();
  std::fill(block_.begin(), block_.end(), 0);
  std::fill(cols_.begin(), cols_.end(), 0);
  synced_ = staged_end_ = 0;
  staged_parity_ = 0;
  touched_ = {};
}

namespace {

/// One level of the transpose: swaps the off-diagonal J x J sub-blocks of every 2J x 2J block.
/// The level is a constant so that the shifts are immediates and the pairs vectorise.
template <unsigned J, std::uint64_t M>
[[gnu::always_inline]] inline void transpose_level(std::uint64_t* a) noexcept {
  for (unsigned b = 0; b < 64; b += 2 * J) {
    for (unsigned k = b; k < b + J; ++k) {
      const std::uint64_t t = ((a[k] >> J) ^ a[k + J]) & M;
      a[k] ^= t << J;
      a[k + J] ^= t;
    }
  }
}

/// Transposes a 64 x 64 bit matrix in place: afterwards bit i of a[q] is what bit q of a[i] was.
void transpose64(std::uint64_t* a) noexcept {
  transpose_level<32, 0x00000000FFFFFFFFull>(a);
  transpose_level<16, 0x0000FFFF0000FFFFull>(a);
  transpose_level<8, 0x00FF00FF00FF00FFull>(a);
  transpose_level<4, 0x0F0F0F0F0F0F0F0Full>(a);
  transpose_level<2, 0x3333333333333333ull>(a);
  transpose_level<1, 0x5555555555555555ull>(a);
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
      sync_block(index, b, from, decode_from, to, words, std::max(end, first), touched_);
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
    // The next sync may end with more rows: no posting is promoted before it.
    file_scratch(synced_ / 64, synced_, staged_end_, staged_parity_, words, SIZE_MAX, touched_);
    synced_ = staged_end_;
    staged_parity_ = 0;
  } catch (...) {
    reset();
    throw;
  }
}

template <std::size_t W>
void InvertedIndex<W>::file(Posting& posting, std::size_t b, std::uint64_t rows, std::size_t words,
                            std::size_t promote_at) {
  if (!posting.dense_ && (std::size_t{posting.size_} + static_cast<std::size_t>(std::popcount(rows))) * 64 >= promote_at)
    promote(posting, words);
  if (posting.dense_) {
    // Dense postings grow when a row lands beyond them; combine reads a shorter one as zeros.
    if (posting.size_ <= b) posting.grow_words(postings_.blocks(), words);
    posting.words()[b] |= rows;
    return;
  }
  while (rows) {
    const std::size_t r = 64 * b + static_cast<std::size_t>(std::countr_zero(rows));
    posting.push_row(postings_.blocks(), static_cast<std::uint32_t>(r));
    rows &= rows - 1;
  }
}

template <std::size_t W>
void InvertedIndex<W>::sync_block(const OperatorIndex<W>& index, std::size_t b, std::size_t first,
                                  std::size_t decode_from, std::size_t end, std::size_t words,
                                  std::size_t promote_at, algebra::BasisString<W>& touched) {
  // Whole keys into the scratch next to the staged ones, so that each (position, block) is
  // filed once however many of the block's rows hold it.
  std::uint64_t* block = block_.data();
  std::uint64_t parity = first < decode_from ? staged_parity_ : 0;
  for (std::size_t r = decode_from; r < end; ++r) {
    const algebra::BasisString<W> key = index.row(static_cast<std::uint32_t>(r));
    const std::size_t i = r & 63;
    for (std::size_t j = 0; j < W; ++j) block[64 * j + i] = key.words[j];
    parity |= static_cast<std::uint64_t>(key.popcount() & 1u) << i;
  }
  file_scratch(b, first, end, parity, words, promote_at, touched);
}

template <std::size_t W>
void InvertedIndex<W>::file_scratch(std::size_t b, std::size_t first, std::size_t end, std::uint64_t parity,
                                    std::size_t words, std::size_t promote_at,
                                    algebra::BasisString<W>& touched) {
  // Rows of the block outside the range hold zeros in the scratch: they add nothing.
  parity_[b] |= parity;
  std::uint64_t* block = block_.data();
  if (end - first >= kBlockRows) {
    // Transposing costs the same for one row as for 64: worth it for many.
    for (std::size_t j = 0; j < W; ++j) {
      std::uint64_t* part = block + 64 * j;
      std::uint64_t used = 0;
      for (std::size_t i = 0; i < 64; ++i) used |= part[i];
      if (used == 0) continue;
      touched.words[j] |= used;
      transpose64(part);
      for (std::size_t q = 0; q < 64; ++q)
        if (part[q] != 0) file(postings_[64 * j + q], b, part[q], words, promote_at);
      std::fill(part, part + 64, 0);
    }
    return;
  }
  // A few rows: one OR per set bit into the column scratch, then each position used is filed
  // once.
  const std::size_t i0 = first & 63;
  const std::size_t i1 = i0 + (end - first);
  std::uint64_t* cols = cols_.data();
  for (std::size_t j = 0; j < W; ++j) {
    std::uint64_t* part = block + 64 * j;
    std::uint64_t* col = cols + 64 * j;
    std::uint64_t used = 0;
    for (std::size_t i = i0; i < i1; ++i) {
      std::uint64_t x = std::exchange(part[i], 0);
      used |= x;
      const std::uint64_t bit = std::uint64_t{1} << i;
      while (x) {
        col[std::countr_zero(x)] |= bit;
        x &= x - 1;
      }
    }
    touched.words[j] |= used;
    while (used) {
      const std::size_t q = static_cast<std::size_t>(std::countr_zero(used));
      file(postings_[64 * j + q], b, std::exchange(col[q], 0), words, promote_at);
      used &= used - 1;
    }
  }
}

template <std::size_t W>
void InvertedIndex<W>::promote(Posting& posting, std::size_t words) {
  posting.make_dense(postings_.blocks(), words);
}

template class InvertedIndex<1>;
template class InvertedIndex<2>;
template class InvertedIndex<4>;
template class InvertedIndex<8>;
template class InvertedIndex<16>;
template class InvertedIndex<32>;
template class InvertedIndex<64>;

}  // namespace tarvex::storage
