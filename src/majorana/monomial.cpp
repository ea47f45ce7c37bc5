/*
 * Derives the site-level data of a Majorana monomial from its mode mask: which sites it touches
 * singly and which at all, the parity plane p, the weight, and whether it preserves number.
 * compress_to_qubits folds each site's two mode bits into one site bit, scan_p turns the singly
 * touched sites into running parities, and weight_from_parts combines the three planes word by
 * word. from_modes, multiply and term_from_planes fill the same fields. multiply XORs the
 * operands' parities instead of rescanning, and weight_sparse gets the same weight from sorted
 * stored positions without building bitsets.
 */
#include "majorana/monomial.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/invariant.h"
#include "majorana/words.h"

namespace tarvex::majorana {

namespace {

// Rounds up, for example ceil_div(65, 64) = 2; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

algebra::Bitset MajoranaMonomial::compress_to_qubits(const algebra::Bitset& mask, std::uint64_t n_sites, unsigned offset) {
  const std::size_t n_words = static_cast<std::size_t>(ceil_div(n_sites, 64));
  algebra::Bitset out = algebra::Bitset::zeros(n_words);
  std::uint64_t* d = out.mutable_data();
  // Mask word i holds sites 32i..32i+31: half (i mod 2) of site word i/2.
  const std::size_t last = std::min(mask.size(), 2 * n_words);
  for (std::size_t i = 0; i < last; ++i) d[i / 2] |= algebra::compress_even(mask.word(i) >> offset) << (32 * (i & 1));
  // The guard handles n_sites = 0, which leaves out empty. The site mask clears site bits past the
  // register in the last word.
  if (n_words > 0) d[n_words - 1] &= words::site_mask(n_words - 1, n_sites);
  out.trim();
  return out;
}

MajoranaMonomial::SitesOf MajoranaMonomial::compress_single_occupied(const algebra::Bitset& mask, std::uint64_t n_sites) {
  // e marks sites whose even mode is present and o sites whose odd mode is present. Their XOR is
  // the sites with exactly one mode, and their OR is the sites with any mode.
  const algebra::Bitset e = compress_to_qubits(mask, n_sites, 0), o = compress_to_qubits(mask, n_sites, 1);
  return {algebra::bit_xor(e, o), algebra::bit_or(e, o)};
}

algebra::Bitset MajoranaMonomial::scan_p(const algebra::Bitset& x, std::uint64_t n_sites, const algebra::Bitset& mask_n) {
  algebra::Bitset p = algebra::Bitset::zeros(std::max(x.size(), mask_n.size()));
  std::uint64_t* d = p.mutable_data();
  std::uint32_t carry = 0;
  for (std::size_t j = 0; j < p.size(); ++j) {
    const std::uint64_t xj = x.word(j), m = mask_n.word(j);
    // carry holds the parity of every earlier word, so it extends the per-word running parity
    // across word boundaries.
    const std::uint64_t prefix = words::parity_upto(xj) ^ (carry ? ~std::uint64_t{0} : 0);
    carry ^= words::parity(xj);
    // Sites past the register keep x's own bits.
    d[j] = (prefix & m) | (xj & ~m);
  }
  (void)n_sites;
  p.trim();
  return p;
}

std::uint32_t MajoranaMonomial::weight_from_parts(const algebra::Bitset& single, const algebra::Bitset& occupied, const algebra::Bitset& p,
                                                  const algebra::Bitset& mask_n) noexcept {
  const bool odd = (single.popcount() & 1u) != 0;
  const std::size_t n = std::max({single.size(), occupied.size(), p.size(), mask_n.size()});
  std::uint32_t weight = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t s = odd ? p.word(j) ^ mask_n.word(j) : p.word(j);
    weight += words::weight_word(single.word(j), occupied.word(j), s);
  }
  return weight;
}

std::pair<std::uint32_t, algebra::Bitset> MajoranaMonomial::weight_and_p_for(const algebra::Bitset& mask, std::uint64_t n_modes) {
  const std::uint64_t n = n_modes / 2;
  if (n == 0) return {0, algebra::Bitset()};
  // n = 0 returns before this line, so mask_n always covers at least one site.
  const algebra::Bitset mask_n = algebra::Bitset::all_ones_upto(static_cast<std::size_t>(n));
  const SitesOf sites = compress_single_occupied(mask, n);
  algebra::Bitset p = scan_p(sites.single, n, mask_n);
  const std::uint32_t weight = weight_from_parts(sites.single, sites.occupied, p, mask_n);
  return {weight, std::move(p)};
}

bool MajoranaMonomial::number_preserving(const algebra::Bitset& mask, std::uint64_t n_modes) noexcept {
  const std::uint64_t n = n_modes / 2;
  const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(mask.size(), ceil_div(2 * n, 64)));
  for (std::size_t i = 0; i < last; ++i) {
    const std::uint64_t w = mask.word(i);
    // Mask word i holds sites 32i..: keep the even bits of those below n.
    std::uint64_t keep = 0x5555555555555555ull;
    const std::uint64_t first = 32 * static_cast<std::uint64_t>(i);
    // This trims the last partial word, for example n = 3 keeps bits 0, 2 and 4. For every i <
    // last, first < n holds, so the subtraction does not wrap.
    if (n - first < 32) keep &= (std::uint64_t{1} << (2 * (n - first))) - 1;
    if ((w ^ (w >> 1)) & keep) return false;
  }
  return true;
}

MajoranaMonomial MajoranaMonomial::from_modes(algebra::Bitset mask, std::uint64_t n_modes) {
  MajoranaMonomial m;
  // The mask is read here and on the next line, before it is moved into m.modes; moving it first
  // would leave both calls an empty mask.
  auto [weight, p] = weight_and_p_for(mask, n_modes);
  m.is_number_preserving = number_preserving(mask, n_modes);
  m.modes = std::move(mask);
  m.n_modes = n_modes;
  m.p = std::move(p);
  m.weight = weight;
  return m;
}

algebra::Bitset MajoranaMonomial::p_for(std::uint64_t target_modes) const {
  // Site counts decide reuse: 6 and 7 modes both mean 3 sites, so the stored p stands.
  if (target_modes / 2 == n_modes / 2) return p;
  return weight_and_p_for(modes, target_modes).second;
}

std::uint32_t MajoranaMonomial::overlap(const MajoranaMonomial& other) const noexcept {
  const std::size_t n = std::min(modes.size(), other.modes.size());
  std::uint32_t c = 0;
  // Only the words that both masks hold are compared.
  for (std::size_t i = 0; i < n; ++i) c += static_cast<std::uint32_t>(std::popcount(modes.word(i) & other.modes.word(i)));
  return c;
}

bool MajoranaMonomial::commutes_with(const MajoranaMonomial& other) const noexcept {
  // Identical masks commute outright. Otherwise the pair commutes when |a|·|b| − |a∩b| is even;
  // for example γ0 and γ1 give overlap 0 against both_odd 1, so they anticommute.
  if (modes == other.modes) return true;
  const std::uint32_t both_odd = modes.popcount() & other.modes.popcount() & 1u;
  return (overlap(other) & 1u) == both_odd;
}

std::uint32_t MajoranaMonomial::resulting_weight(const MajoranaMonomial& other) const {
  // The weight is taken on this monomial's register, not on other's.
  return weight_and_p_for(algebra::bit_xor(modes, other.modes), n_modes).first;
}

double MajoranaMonomial::trace_with_diag_state(const algebra::Bitset& state) const noexcept {
  const std::span<const std::uint64_t> w = modes.words();
  return words::trace_of(w.data(), w.size(), state.words(), n_modes / 2);
}

std::vector<std::uint8_t> MajoranaMonomial::to_bytes_vec() const {
  // Little-endian bytes, ceil(n_modes/8) of them: for example 10 modes give 2 bytes.
  const std::size_t nb = static_cast<std::size_t>(ceil_div(n_modes, 8));
  std::vector<std::uint8_t> out;
  out.reserve(nb);
  modes.append_le_bytes(out, nb);
  return out;
}

MajoranaMonomial MajoranaMonomial::from_bytes_vec(std::span<const std::uint8_t> key, std::size_t key_len,
                                                  std::uint64_t n_modes) {
  // The weight and parity cost memory in proportion to n_modes: a key shorter than the register
  // it claims is refused, so a file's header cannot make one short record allocate without bound.
  const std::uint64_t nb = ceil_div(n_modes, 8);
  // The key must cover nb bytes and lie within key. For example, n_modes = 12 needs key_len ≥ 2.
  if (key_len < nb || key.size() < key_len) {
    throw InvariantError("range end index " + std::to_string(std::max<std::uint64_t>(nb, key_len)) +
                         " out of range for slice of length " + std::to_string(std::min(key_len, key.size())));
  }
  return from_modes(algebra::Bitset::from_le_bytes(key.first(key_len)), n_modes);
}

MajoranaProduct multiply(const MajoranaMonomial& a, const MajoranaMonomial& b) {
  MajoranaMonomial r;
  r.modes = algebra::bit_xor(a.modes, b.modes);
  // The product takes a's register. b's parity is re-derived for that register when the site
  // counts differ.
  r.n_modes = a.n_modes;
  const std::uint64_t n = a.n_modes / 2;
  // With no sites, p stays empty and weight keeps its default.
  if (n > 0) {
    // p is linear in the mask: the product's parity is the XOR of the operands' parities on
    // the product's register.
    const algebra::Bitset mask_n = algebra::Bitset::all_ones_upto(static_cast<std::size_t>(n));
    const MajoranaMonomial::SitesOf sites = MajoranaMonomial::compress_single_occupied(r.modes, n);
    r.p = algebra::bit_xor(a.p, b.p_for(a.n_modes));
    r.weight = MajoranaMonomial::weight_from_parts(sites.single, sites.occupied, r.p, mask_n);
  }
  r.is_number_preserving = MajoranaMonomial::number_preserving(r.modes, r.n_modes);
  const std::span<const std::uint64_t> g = a.modes.words(), t = b.modes.words();
  const std::uint32_t crossing = words::crossing_parity(g.data(), g.size(), t.data(), t.size());
  // k is the i-power exponent of the product's phase, returned beside the monomial.
  const std::uint32_t k = words::phase_exponent(a.modes.popcount(), b.modes.popcount(), r.modes.popcount(), crossing);
  return {k, std::move(r)};
}

MajoranaMonomial MajoranaBasis::term_from_planes(std::span<const std::uint64_t> modes, std::span<const std::uint64_t> p,
                                                 std::uint64_t n_modes) {
  MajoranaMonomial m;
  m.modes = algebra::Bitset::from_slice(modes);
  // p is copied as given, not recomputed from modes, and the weight below is derived from it.
  m.p = algebra::Bitset::from_slice(p);
  m.n_modes = n_modes;
  const std::uint64_t n = n_modes / 2;
  if (n > 0) {
    const MajoranaMonomial::SitesOf sites = MajoranaMonomial::compress_single_occupied(m.modes, n);
    m.weight = MajoranaMonomial::weight_from_parts(sites.single, sites.occupied, m.p,
                                                   algebra::Bitset::all_ones_upto(static_cast<std::size_t>(n)));
  }
  m.is_number_preserving = MajoranaMonomial::number_preserving(m.modes, n_modes);
  return m;
}

std::uint32_t MajoranaBasis::weight_sparse(std::span<const std::uint32_t> pos, std::uint32_t off,
                                           std::uint64_t n_modes) noexcept {
  const std::uint64_t n = n_modes / 2;
  if (n == 0 || pos.empty()) return 0;
  // pos is ascending: mode positions below off, then the p plane at off + site. plane1 is where
  // the p plane starts.
  const auto plane1 = std::lower_bound(pos.begin(), pos.end(), off);
  // Only modes below both 2n and off count, and only p entries for sites below n.
  const std::uint64_t mode_end = std::min<std::uint64_t>(2 * n, off);
  const auto modes_end = std::lower_bound(pos.begin(), plane1, mode_end, [](std::uint32_t a, std::uint64_t b) { return a < b; });
  const auto p_end = std::lower_bound(plane1, pos.end(), std::uint64_t{off} + n,
                                      [](std::uint32_t a, std::uint64_t b) { return a < b; });
  const std::uint64_t c = static_cast<std::uint64_t>(p_end - plane1);
  // With no modes every count below is zero, and either formula reduces to c.
  if (modes_end == pos.begin()) return static_cast<std::uint32_t>(c);
  // One walk over the register's modes, grouped by site, merged with the p positions.
  std::uint64_t n_single = 0, q = 0, h = 0, e = 0;
  auto pi = plane1;
  for (auto it = pos.begin(); it != modes_end;) {
    const std::uint64_t site = *it / 2;
    const bool full = (it + 1 != modes_end) && *(it + 1) / 2 == site;
    it += full ? 2 : 1;
    ++q;
    if (!full) ++n_single;
    while (pi != p_end && *pi - off < site) ++pi;
    if (pi != p_end && *pi - off == site) {
      ++h;
      if (!full) ++e;
    }
  }
  // An odd single count complements p on the register: c becomes n − c, h becomes q − h and e
  // becomes n_single − e, which turns c + e + q − 2h into the first branch. For example, n = 2
  // with mode 0 alone and p at site 1 gives 2 + 1 + 0 − 1 − 1 − 0 = 1.
  const std::uint64_t w = (n_single & 1u) ? n + n_single + 2 * h - c - q - e : c + e + q - 2 * h;
  return static_cast<std::uint32_t>(w);
}

}  // namespace tarvex::majorana
