/*
 * Builds the identity frame, rechecks whether a frame is still the identity after its rows change,
 * and instantiates CliffordTableau for every supported width W.
 */
#include "core/algebra/tableau.h"

namespace tarvex::algebra {

template <std::size_t W>
CliffordTableau<W>::CliffordTableau(std::size_t n_units) {
  std::vector<Row> rows(2 * n_units);
  const std::size_t n = rows.size() < BasisString<W>::kBits ? rows.size() : BasisString<W>::kBits;
  // Row i maps e_i to itself; rows at or past 64 * W stay default, with a zero image and sign
  // +1.0.
  for (std::size_t i = 0; i < n; ++i) rows[i].image.set(i);
  forward = rows;
  inverse = std::move(rows);
  identity = true;
}

template <std::size_t W>
void CliffordTableau<W>::refresh_identity() {
  bool same = true;
  for (std::size_t i = 0; i < forward.size() && same; ++i) {
    const Row& r = forward[i];
    BasisString<W> e;
    // Rows past 64 * W count as unchanged only with a zero image, the value the constructor gives
    // them.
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

}  // namespace tarvex::algebra
