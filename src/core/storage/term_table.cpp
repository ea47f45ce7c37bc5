#include "core/storage/term_table.h"

#include <algorithm>
#include <bit>

#include "core/storage/term_table_impl.h"

namespace tarvex::storage {

std::size_t plane_words(std::uint64_t n_units) {
  const std::uint64_t n = std::max<std::uint64_t>(n_units, 1);
  // Beyond 2^63 units P would be 2^64: 2^58 words, which the key store refuses.
  if (n > (std::uint64_t{1} << 63)) return static_cast<std::size_t>(std::uint64_t{1} << 58);
  const std::uint64_t p = std::bit_ceil(n);
  return static_cast<std::size_t>(std::max<std::uint64_t>(p / 64, 1));
}

namespace detail {
template TermStore<double> kept_rows<double>(const TermStore<double>&, const std::vector<bool>&);
template TermStore<float> kept_rows<float>(const TermStore<float>&, const std::vector<bool>&);
}  // namespace detail

}  // namespace tarvex::storage
