#include "core/storage/inverted_index.h"

#include <algorithm>
#include <bit>

namespace tarvex::storage {

template <std::size_t W>
InvertedIndex<W>::InvertedIndex() : postings_(kPositions) {}

template <std::size_t W>
void InvertedIndex<W>::reset() {
  for (Posting& p : postings_) p = Posting{};
  parity_.clear();
  synced_ = 0;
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
  if (synced_ >= end) return;
  const std::size_t first = synced_;
  const std::size_t words = (end + 63) / 64;
  try {
    parity_.resize(words, 0);
    algebra::BasisString<W> touched;
    for (std::size_t b = first / 64; b < words; ++b) {
      const std::size_t from = std::max(first, 64 * b);
      const std::size_t to = std::min(end, 64 * b + 64);
      if (to - from < kBlockRows) {
        sync_rows(index, from, to, words, touched);
      } else {
        block_.resize(64 * W);
        sync_block(index, b, from, to, words, touched);
      }
    }
    synced_ = end;
    // A posting no new row touched cannot have reached 1/64 of the rows: its count stayed while
    // the rows grew.
    algebra::Positions<W> positions(touched);
    std::uint32_t p;
    while (positions.next(p)) {
      Posting& q = postings_[p];
      if (!q.dense && q.rows.size() * 64 >= end) promote(q, words);
    }
  } catch (...) {
    // A half-indexed range would give wrong anticommutation sets; start over at the next sync.
    reset();
    throw;
  }
}

template <std::size_t W>
void InvertedIndex<W>::file(Posting& posting, std::size_t b, std::uint64_t rows, std::size_t words) {
  if (posting.dense) {
    // Dense postings grow when a row lands beyond them; combine reads a shorter one as zeros.
    if (posting.bits.size() <= b) posting.bits.resize(words, 0);
    posting.bits[b] |= rows;
    return;
  }
  if (posting.rows.capacity() == 0) posting.rows.reserve(kFirstRows);
  while (rows) {
    posting.rows.push_back(static_cast<std::uint32_t>(64 * b + static_cast<std::size_t>(std::countr_zero(rows))));
    rows &= rows - 1;
  }
}

template <std::size_t W>
void InvertedIndex<W>::sync_rows(const OperatorIndex<W>& index, std::size_t first, std::size_t end, std::size_t words,
                                 algebra::BasisString<W>& touched) {
  // A few rows: one posting write per set bit costs less than transposing a whole block.
  for (std::size_t r = first; r < end; ++r) {
    const algebra::BasisString<W> key = index.row(static_cast<std::uint32_t>(r));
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
void InvertedIndex<W>::sync_block(const OperatorIndex<W>& index, std::size_t b, std::size_t first, std::size_t end,
                                  std::size_t words, algebra::BasisString<W>& touched) {
  // Decoding whole keys and transposing them per 64 rows turns one scattered posting write
  // per set bit into one write per (position, block), in ascending row order.
  std::uint64_t* block = block_.data();
  std::fill(block, block + 64 * W, 0);
  std::uint64_t parity = 0;
  algebra::BasisString<W> used;
  for (std::size_t r = first; r < end; ++r) {
    const algebra::BasisString<W> key = index.row(static_cast<std::uint32_t>(r));
    const std::size_t i = r & 63;
    for (std::size_t j = 0; j < W; ++j) {
      block[64 * j + i] = key.words[j];
      used.words[j] |= key.words[j];
    }
    parity |= static_cast<std::uint64_t>(key.popcount() & 1u) << i;
  }
  parity_[b] |= parity;
  for (std::size_t j = 0; j < W; ++j) {
    if (used.words[j] == 0) continue;
    touched.words[j] |= used.words[j];
    std::uint64_t* part = block + 64 * j;
    transpose64(part);
    for (std::size_t q = 0; q < 64; ++q)
      if (part[q] != 0) file(postings_[64 * j + q], b, part[q], words);
  }
}

template <std::size_t W>
void InvertedIndex<W>::promote(Posting& posting, std::size_t words) {
  if (posting.dense) return;
  FlatVector<std::uint64_t> bits;
  bits.reserve(std::max(words, kFirstWords));
  bits.resize(words, 0);
  for (const std::uint32_t r : posting.rows) {
    TARVEX_CHECK(r < 64 * words, "inverted index row out of range");
    bits[r >> 6] |= std::uint64_t{1} << (r & 63);
  }
  posting.bits = std::move(bits);
  posting.rows = FlatVector<std::uint32_t>{};
  posting.dense = true;
}

template class InvertedIndex<1>;
template class InvertedIndex<2>;
template class InvertedIndex<4>;
template class InvertedIndex<8>;
template class InvertedIndex<16>;
template class InvertedIndex<32>;
template class InvertedIndex<64>;

}  // namespace tarvex::storage
