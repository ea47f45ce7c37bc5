#include "core/algebra/tableau.h"

#include <bit>

namespace tarvex {

template <std::size_t W>
CliffordTableau<W>::CliffordTableau(std::size_t n_units) {
  std::vector<Row> rows(2 * n_units);
  const std::size_t n = rows.size() < BasisString<W>::kBits ? rows.size() : BasisString<W>::kBits;
  for (std::size_t i = 0; i < n; ++i) rows[i].image.set(i);
  forward = rows;
  inverse = std::move(rows);
  identity = true;
}

namespace {

/// Units with at least one of their two bits set.
template <std::size_t W>
std::uint32_t unit_count(const BasisString<W>& s) noexcept {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < W; ++i)
    n += static_cast<std::uint32_t>(std::popcount((s.words[i] | (s.words[i] >> 1)) & 0x5555555555555555ull));
  return n;
}

}  // namespace

template <std::size_t W>
bool CliffordTableau<W>::changes_weight(std::span<const Row> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t own = i < BasisString<W>::kBits ? 1u : 0u;
    if (unit_count(rows[i].image) != own) return true;
  }
  return false;
}

template <std::size_t W>
void CliffordTableau<W>::refresh_identity() {
  bool same = true;
  for (std::size_t i = 0; i < forward.size() && same; ++i) {
    const Row& r = forward[i];
    BasisString<W> e;
    if (i < BasisString<W>::kBits) e.set(i);
    same = r.image == e && r.sign == 1.0;
  }
  identity = same;
}

template struct CliffordTableau<1>;
template struct CliffordTableau<2>;
template struct CliffordTableau<4>;
template struct CliffordTableau<8>;
template struct CliffordTableau<16>;
template struct CliffordTableau<32>;
template struct CliffordTableau<64>;

}  // namespace tarvex
