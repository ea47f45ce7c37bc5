/*
 * Tests how EmitCutoff admits initial and child terms: by coefficient and weight cutoffs alone,
 * through a truncation plug-in that decides alone and receives a view of the term, and through the
 * copies made by without_criteria and from_config. Two small algebras supply the weights:
 * TestPauli counts units with either bit set, and TestOther adds n_units to the popcount.
 * RecordingKernel records every keep call and returns a fixed verdict. This lets the tests check
 * both what the cutoff decides and what it hands to the plug-in.
 */
#include "core/engine/emit_cutoff.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace tarvex::engine {
namespace {

/// Pauli-style weight: units with either bit set.
struct TestPauli {
  static constexpr std::uint32_t basis_kind = 0;
  template <std::size_t W>
  static std::uint32_t weight(const algebra::BasisString<W>& s, std::uint64_t) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < W; ++i)
      n += static_cast<std::uint32_t>(std::popcount((s[i] | (s[i] >> 1)) & 0x5555555555555555ull));
    return n;
  }
};

/// A second algebra whose weight depends on n_units, to see that n_units reaches it.
struct TestOther {
  static constexpr std::uint32_t basis_kind = 1;
  template <std::size_t W>
  static std::uint32_t weight(const algebra::BasisString<W>& s, std::uint64_t n_units) {
    // For example, the key with bits 0 and 5 set (popcount 2) on 6 units weighs 8, while any key
    // weighs 0 when n_units is 0.
    return n_units == 0 ? 0 : s.popcount() + static_cast<std::uint32_t>(n_units);
  }
};

struct Seen {
  policy::TermView view;
  std::vector<std::uint64_t> words;
  double magnitude;
};

class RecordingKernel final : public policy::TruncationKernel {
 public:
  // keep_batch records nothing, so the two entries expected in seen show that admits_initial and
  // admits_child call keep once per term.
  explicit RecordingKernel(bool verdict) : verdict_(verdict) {}
  std::uint32_t depends() const noexcept override { return 1; }
  bool keep(const policy::TermView& view, double m) const override {
    // The view carries only a pointer and a count, so the words are copied out to be compared
    // after the call returns.
    seen.push_back({view, std::vector<std::uint64_t>(view.words, view.words + view.n_words), m});
    return verdict_;
  }
  bool keep_batch(std::uint32_t, std::span<const std::uint64_t>, std::size_t, std::span<const std::uint32_t>,
                  std::uint64_t, std::span<const double>, std::uint32_t, std::uint32_t,
                  std::span<std::uint8_t>) const override {
    return false;
  }
  // Mutable because keep is const and still has to append each call.
  mutable std::vector<Seen> seen;

 private:
  bool verdict_;
};

/// A key of the given weight (X on the first `weight` qubits).
algebra::BasisString<1> key_of_weight(unsigned weight) {
  algebra::BasisString<1> k;
  // Bit 2q is the low bit of unit q, so each of the first `weight` units becomes non-identity. For
  // example, weight 3 sets bits 0, 2 and 4, and TestPauli counts 3.
  for (unsigned q = 0; q < weight; ++q) k.set(2 * q);
  return k;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EmitCutoff, CriteriaWithoutPlugin) {
  struct Case {
    std::optional<double> coeff;
    std::optional<std::uint32_t> weight;
    unsigned key_weight;
    double c;
    bool initial, child;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 9, 0.0, true, true},  // no criterion admits everything
      {std::nullopt, std::nullopt, 9, kNaN, true, true},
      {0.0, std::nullopt, 1, 0.0, true, true},            // a zero coefficient passes a zero cutoff
      {0.0, std::nullopt, 1, -0.0, true, true},
      {0.0, std::nullopt, 1, kNaN, false, false},         // NaN fails any cutoff
      {0.5, std::nullopt, 1, 0.5, true, true},            // equality admits
      {0.5, std::nullopt, 1, -0.5, true, true},
      {0.5, std::nullopt, 1, 0.49999, false, false},
      {0.1, std::nullopt, 1, 0.1, true, true},  // f32 0.1 is above the f64 cutoff 0.1 after widening
      {kNaN, std::nullopt, 1, 1.0, false, false},         // NaN cutoff fails everything
      {std::nullopt, 3, 3, 1.0, true, true},              // weight equal to the cutoff admits
      {std::nullopt, 3, 4, 1.0, false, true},             // one more: only the child test ignores it
      {std::nullopt, 0, 0, 1.0, true, true},              // cutoff 0 admits only the identity
      {std::nullopt, 0, 1, 1.0, false, true},
      {0.5, 3, 4, 1.0, false, true},
      {0.5, 3, 2, 0.1, false, false},
  };
  // Each case is checked with the coefficient as double and as float, against the same
  // expectations. n_units is 8, which TestPauli ignores.
  for (const Case& k : cases) {
    EmitCutoff cut;
    cut.coeff_cutoff = k.coeff;
    cut.weight_cutoff = k.weight;
    const algebra::BasisString<1> key = key_of_weight(k.key_weight);
    SCOPED_TRACE(testing::Message() << "coeff=" << k.coeff.value_or(-1) << " weight=" << k.weight.value_or(99)
                                    << " key_weight=" << k.key_weight << " c=" << k.c);
    EXPECT_EQ((cut.admits_initial<TestPauli>(key, 8, k.c)), k.initial);
    EXPECT_EQ((cut.admits_child<TestPauli>(key, 8, k.c)), k.child);
    EXPECT_EQ((cut.admits_initial<TestPauli>(key, 8, static_cast<float>(k.c))), k.initial);
    EXPECT_EQ((cut.admits_child<TestPauli>(key, 8, static_cast<float>(k.c))), k.child);
  }
}

TEST(EmitCutoff, PluginDecidesAloneAndSeesTheTerm) {
  for (bool verdict : {true, false}) {
    auto kernel = std::make_shared<RecordingKernel>(verdict);
    EmitCutoff cut;
    cut.coeff_cutoff = 0.5;
    cut.weight_cutoff = 1;
    cut.kernel = kernel;
    cut.layer_index = 3;
    cut.n_layers = 7;
    algebra::BasisString<2> over;  // weight 3, coefficient under the cutoff
    over[0] = 0b1101;
    over[1] = 0x8000000000000000ull;
    // Without the plug-in, this key would fail both the coefficient and the weight cutoff, while
    // the next one would pass both. Both returning the verdict shows that the plug-in replaces the
    // built-in criteria.
    EXPECT_EQ((cut.admits_initial<TestPauli>(over, 40, -0.1f)), verdict);
    algebra::BasisString<2> passing;  // passes both criteria
    EXPECT_EQ((cut.admits_child<TestPauli>(passing, 40, 2.0)), verdict);

    ASSERT_EQ(kernel->seen.size(), 2u);
    const Seen& s = kernel->seen[0];
    EXPECT_EQ(s.words, (std::vector<std::uint64_t>{0b1101, 0x8000000000000000ull}));
    EXPECT_EQ(s.view.n_words, 2u);
    EXPECT_EQ(s.view.n_units, 40u);
    EXPECT_EQ(s.view.layer_index, 3u);
    EXPECT_EQ(s.view.n_layers, 7u);
    EXPECT_EQ(s.view.weight, 3u);
    EXPECT_EQ(s.view.basis_kind, 0u);
    // The negative float -0.1f arrives as the double of its magnitude.
    EXPECT_EQ(s.magnitude, static_cast<double>(0.1f));  // widened exactly, sign dropped
    EXPECT_EQ(kernel->seen[1].view.weight, 0u);
  }
}

TEST(EmitCutoff, OtherAlgebraPassesItsKindAndUnits) {
  auto kernel = std::make_shared<RecordingKernel>(true);
  EmitCutoff cut;
  cut.kernel = kernel;
  algebra::BasisString<1> key;
  key.set(0);
  key.set(5);
  EXPECT_TRUE((cut.admits_initial<TestOther>(key, 6, 1.0)));
  ASSERT_EQ(kernel->seen.size(), 1u);
  EXPECT_EQ(kernel->seen[0].view.basis_kind, 1u);
  EXPECT_EQ(kernel->seen[0].view.weight, 8u);
  EXPECT_EQ(kernel->seen[0].view.n_units, 6u);

  // Without a plug-in the weight step uses the algebra's weight, which is 0 for no units.
  EmitCutoff plain;
  plain.weight_cutoff = 0;
  // With 0 units TestOther gives weight 0, which a cutoff of 0 admits. With 1 unit the weight is 2
  // + 1 = 3, which is over the cutoff.
  EXPECT_TRUE((plain.admits_initial<TestOther>(key, 0, 1.0)));
  EXPECT_FALSE((plain.admits_initial<TestOther>(key, 1, 1.0)));
}

TEST(EmitCutoff, WithoutCriteriaKeepsFloorAndLayer) {
  EmitCutoff cut;
  cut.coeff_cutoff = 1.0;
  cut.weight_cutoff = 0;
  cut.min_terms = 10;
  cut.kernel = std::make_shared<RecordingKernel>(false);
  cut.layer_index = 2;
  cut.n_layers = 5;
  // The copy drops both cutoffs and the plug-in but keeps the term floor and the layer position.
  // So even a weight-5 key with coefficient 0 is admitted.
  const EmitCutoff free = cut.without_criteria();
  EXPECT_FALSE(free.coeff_cutoff);
  EXPECT_FALSE(free.weight_cutoff);
  EXPECT_FALSE(free.kernel);
  EXPECT_EQ(free.min_terms, 10u);
  EXPECT_EQ(free.layer_index, 2u);
  EXPECT_EQ(free.n_layers, 5u);
  EXPECT_TRUE((free.admits_initial<TestPauli>(key_of_weight(5), 8, 0.0)));
}

TEST(EmitCutoff, FromConfigCopiesTheSettings) {
  policy::TruncationConfig cfg;
  cfg.coefficient = 1e-3;
  cfg.weight = 4;
  cfg.min_terms = 100;
  cfg.frequency = 9;
  cfg.simplify = true;
  // The plug-in stays unset and the layer fields stay 0. Only the two cutoffs and the term floor
  // are carried over from the config.
  const EmitCutoff cut = EmitCutoff::from_config(cfg);
  EXPECT_EQ(cut.coeff_cutoff, 1e-3);
  EXPECT_EQ(cut.weight_cutoff, 4u);
  EXPECT_EQ(cut.min_terms, 100u);
  EXPECT_FALSE(cut.kernel);
  EXPECT_EQ(cut.layer_index, 0u);
  EXPECT_EQ(cut.n_layers, 0u);
}

}  // namespace
}  // namespace tarvex::engine
