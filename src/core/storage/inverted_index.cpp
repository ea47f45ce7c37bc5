#include "core/storage/inverted_index.h"

namespace tarvex::storage {

template <std::size_t W>
InvertedIndex<W>::InvertedIndex() : postings_(kPositions) {}

template <std::size_t W>
void InvertedIndex<W>::reset() {
  for (Posting& p : postings_) p = Posting{};
  parity_.clear();
  synced_ = 0;
}

template <std::size_t W>
void InvertedIndex<W>::sync_to(const OperatorIndex<W>& index) {
  const std::size_t end = index.n_rows();
  if (synced_ >= end) return;
  const std::size_t first = synced_;
  const std::size_t words = (end + 63) / 64;
  try {
    for (Posting& p : postings_)
      if (p.dense) p.bits.resize(words, 0);
    parity_.resize(words, 0);
    for (std::size_t r = first; r < end; ++r) {
      const auto row = static_cast<std::uint32_t>(r);
      const std::uint64_t bit = std::uint64_t{1} << (r & 63);
      std::size_t count = 0;
      index.for_each_position(row, [&](std::uint32_t p) {
        Posting& q = postings_[p];
        if (q.dense)
          q.bits[r >> 6] |= bit;
        else
          q.rows.push_back(row);
        ++count;
      });
      if (count & 1) parity_[r >> 6] |= bit;
    }
    synced_ = end;
    for (Posting& p : postings_)
      if (!p.dense && p.rows.size() * 64 >= end) promote(p, words);
  } catch (...) {
    // A half-indexed range would give wrong anticommutation sets; start over at the next sync.
    reset();
    throw;
  }
}

template <std::size_t W>
void InvertedIndex<W>::combine(algebra::Positions<W> positions, std::vector<std::uint64_t>& out) const {
  out.assign((synced_ + 63) / 64, 0);
  const std::size_t limit = 64 * out.size();
  std::uint32_t p;
  while (positions.next(p)) {
    TARVEX_CHECK(p < kPositions, "inverted index position out of range");
    const Posting& q = postings_[p];
    if (q.dense) {
      xor_words(out, q.bits);
    } else if (!q.rows.empty()) {
      // Rows are ascending: checking the last bounds them all.
      TARVEX_CHECK(q.rows.back() < limit, "inverted index row out of range");
      std::uint64_t* o = out.data();
      for (const std::uint32_t r : q.rows) o[r >> 6] ^= std::uint64_t{1} << (r & 63);
    }
  }
}

template <std::size_t W>
void InvertedIndex<W>::promote(Posting& posting, std::size_t words) {
  if (posting.dense) return;
  std::vector<std::uint64_t> bits(words, 0);
  for (const std::uint32_t r : posting.rows) {
    TARVEX_CHECK(r < 64 * words, "inverted index row out of range");
    bits[r >> 6] |= std::uint64_t{1} << (r & 63);
  }
  posting.bits = std::move(bits);
  posting.rows = std::vector<std::uint32_t>{};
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
