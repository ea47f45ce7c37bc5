#include "majorana/termsum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/errors.h"

namespace tarvex::majorana {
namespace {

MajoranaMonomial mono(std::vector<std::uint64_t> words, std::uint64_t n_modes) {
  return MajoranaMonomial::from_modes(algebra::Bitset::from_slice(words), n_modes);
}

TEST(MajoranaTermSum, EngineOutputIsStoredOnTheRequestedRegister) {
  // After a first pair of 20 modes, pairs from registers of 6 and 40 modes: every row reads back
  // as the monomial of its mask on 20 modes, repeats summed into the first row.
  std::mt19937_64 rng(2);
  std::vector<std::pair<MajoranaMonomial, double>> pairs;
  std::vector<std::uint64_t> masks;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t mask = rng() & ((std::uint64_t{1} << 20) - 1) & (i % 3 ? ~0ull : 0x3Full);
    pairs.emplace_back(mono({mask}, i == 0 ? 20 : i % 2 ? 40 : 6), 1.0);
    if (std::find(masks.begin(), masks.end(), mask) == masks.end()) masks.push_back(mask);
  }
  const storage::TermStore<double> s = term_sum_from_pairs(pairs, 20);
  ASSERT_EQ(s.n_units, 20u);
  ASSERT_EQ(s.rows(), masks.size());
  const storage::TermMap<MajoranaMonomial, double> map = materialize(s);
  ASSERT_EQ(map.size(), masks.size());
  for (std::size_t r = 0; r < masks.size(); ++r) {
    const auto& [m, c] = map.entries()[r];
    const MajoranaMonomial want = mono({masks[r]}, 20);
    EXPECT_EQ(m, want);
    EXPECT_EQ(m.n_modes, 20u);
    EXPECT_EQ(m.p, want.p);
    EXPECT_EQ(m.weight, want.weight);
    EXPECT_EQ(m.is_number_preserving, want.is_number_preserving);
    EXPECT_EQ(storage::row_weight<MajoranaBasis>(s, r), want.weight);
    EXPECT_EQ(c, static_cast<double>(std::count_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == want; })));
  }

  const MajoranaTermSum sum = MajoranaTermSum::from_storage(storage::Storage(s.clone()));
  for (std::uint64_t mask : masks) EXPECT_NE(sum.get(mono({mask}, 2)), 0.0);
  EXPECT_EQ(sum.get(mono({1ull << 30}, 64)), 0.0);

  // A first pair of another register re-makes the store for it; a wider later one is refused.
  std::vector<std::pair<MajoranaMonomial, float>> wide = {{mono({0, 1}, 100), 1.0f}, {mono({0, 0, 1}, 200), 1.0f}};
  EXPECT_THROW(term_sum_from_pairs(std::move(wide), 4), ValueError);
  std::vector<std::pair<MajoranaMonomial, float>> other = {{mono({0, 1}, 100), 1.0f}};
  const storage::TermStore<float> t = term_sum_from_pairs(std::move(other), 4);
  EXPECT_EQ(t.n_units, 100u);
  EXPECT_EQ(t.words, 2u);
}

}  // namespace
}  // namespace tarvex::majorana
