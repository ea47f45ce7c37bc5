/*
 * Builds surrogate models from an observable and layers of rotation gates, and checks what build
 * returns. PauliCase and MajoranaCase turn one 64-bit key word into both an engine term and a
 * dense matrix, so run_build and dense_value see the same circuit. The model is compared with a
 * dense U† O U evolution and with a reference propagation truncated by weight. Other tests check
 * flush pruning by frequency and magnitude, the per-gate and merge records, progress ticks, empty
 * inputs and the row ceiling. fast_clock keeps a static counter, so its time keeps rising across
 * the whole test binary.
 */
#include "surrogate/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "core/engine/engine_oracle.h"
#include "core/errors.h"
#include "core/storage/operator_index.h"
#include "majorana/jw_oracle.h"

namespace tarvex::surrogate {

namespace {

using Dense = tarvex::test::Dense;
using cd = std::complex<double>;

/// What the dense oracle needs of each algebra: terms from one key word, and their matrices on
/// the register (Pauli: bit q of a basis state is qubit q; Majorana: bit k is site k occupied).
struct PauliCase {
  using EngineTraits = pauli::PauliEngineTraits;
  static constexpr std::uint64_t kUnits = 4;
  static std::uint64_t register_size() { return kUnits; }
  static pauli::PauliString term(std::uint64_t w) { return pauli::from_basis_string<1>(key(w), kUnits); }
  static test::Dense matrix(std::uint64_t w) { return tarvex::test::pauli_matrix(key(w), kUnits); }
  // The key is the raw first word, so the bit pattern of w is the key, with two bits per unit.
  static algebra::BasisString<1> key(std::uint64_t w) {
    algebra::BasisString<1> k;
    k.words[0] = w;
    return k;
  }
};

struct MajoranaCase {
  using EngineTraits = majorana::MajoranaEngineTraits;
  static constexpr std::uint64_t kUnits = 3;  // sites, 6 modes
  static majorana::MajoranaMonomial term(std::uint64_t w) {
    return majorana::from_basis_string<1>(PauliCase::key(w), 2 * kUnits);
  }
  static test::Dense matrix(std::uint64_t w) {
    const std::size_t dim = std::size_t{1} << kUnits;
    // The matrix is built column by column. Basis state b is mapped by act to one state a.state
    // with factor a.c, which lands in row a.state of column b.
    test::Dense m(dim * dim, 0.0);
    for (std::size_t b = 0; b < dim; ++b) {
      const auto a = majorana::test::act(w, b);
      m[a.state * dim + b] += a.c;
    }
    return m;
  }
};

/// exp(-iθM/2) for a Hermitian M that squares to the identity.
test::Dense rotation(const test::Dense& m, double theta, std::size_t dim) {
  test::Dense u(dim * dim, 0.0);
  // Because M² = I, the exponential reduces to cos(θ/2)·I − i·sin(θ/2)·M. For example, θ = π gives
  // −iM.
  for (std::size_t i = 0; i < dim * dim; ++i) u[i] = cd(0.0, -std::sin(theta / 2)) * m[i];
  for (std::size_t i = 0; i < dim; ++i) u[i * dim + i] += std::cos(theta / 2);
  return u;
}

struct RandomCircuit {
  std::vector<std::pair<std::uint64_t, double>> observable;  // key word, coefficient
  std::vector<std::vector<std::pair<std::uint64_t, GateParam>>> layers;  // processing order
  std::uint64_t state = 0;
};

RandomCircuit random_circuit(std::mt19937_64& rng, std::uint64_t units, std::uint32_t n_params, bool clifford) {
  RandomCircuit c;
  // Two bits per unit, so 4 units use the low 8 bits.
  const std::uint64_t mask = (std::uint64_t{1} << (2 * units)) - 1;
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  // Six observable terms with random words. Repeats and the identity word 0 are possible.
  for (int i = 0; i < 6; ++i) c.observable.emplace_back(rng() & mask, val(rng));
  c.state = rng() & ((std::uint64_t{1} << units) - 1);
  // The first two angles are quarter turns and are only drawn when clifford is set. π and 0 give
  // cosine-only rotations, and 0.9 and −2.1 are general angles.
  const double fixed[] = {M_PI / 2, -M_PI / 2, M_PI, 0.0, 0.9, -2.1};
  for (int l = 0; l < 5; ++l) {
    auto& layer = c.layers.emplace_back();
    for (int g = 0; g < 3; ++g) {
      std::uint64_t gen = rng() & mask;
      // A zero generator would be the identity, so it is replaced by word 1.
      if (gen == 0) gen = 1;
      const std::uint64_t kind = rng() % 3;
      // Without Clifford angles: cosine-only (π, 0) and general fixed angles.
      if (kind == 0) layer.emplace_back(gen, GateParam::fixed(clifford ? fixed[rng() % 6] : fixed[2 + rng() % 4]));
      else layer.emplace_back(gen, GateParam::symbolic(static_cast<std::uint32_t>(rng() % n_params)));
    }
  }
  c.layers.emplace_back();  // an empty layer changes nothing but the layer count
  return c;
}

template <class Case>
BuildOutput run_build(const RandomCircuit& c, std::size_t threads, const policy::TruncationConfig& cfg,
                      std::uint32_t n_params) {
  using Term = typename Case::EngineTraits::Term;
  std::vector<std::pair<Term, double>> terms;
  for (const auto& [w, v] : c.observable) terms.emplace_back(Case::term(w), v);
  Layers<Term> layers;
  for (const auto& layer : c.layers) {
    auto& out = layers.emplace_back();
    // The optional first field is left empty here. The record test shows it carried into
    // qiskit_gate_idx.
    for (const auto& [w, p] : layer) out.push_back(Gate<Term>{std::nullopt, Case::term(w), p});
  }
  runtime::ThreadPool pool(threads);
  const std::vector<std::uint64_t> state = {c.state};
  BuildSettings s;
  s.n_units = Case::kUnits;
  s.width = 1;
  s.truncation = &cfg;
  s.initial_state = state;
  s.n_params = n_params;
  s.pool = &pool;
  return build<typename Case::EngineTraits>(terms, layers, s);
}

/// <state| U† O U |state> by dense matrices, gates applied in processing order.
template <class Case>
double dense_value(const RandomCircuit& c, const std::vector<double>& theta) {
  const std::size_t dim = std::size_t{1} << Case::kUnits;
  test::Dense o(dim * dim, 0.0);
  for (const auto& [w, v] : c.observable) {
    const test::Dense m = Case::matrix(w);
    for (std::size_t i = 0; i < o.size(); ++i) o[i] += v * m[i];
  }
  for (const auto& layer : c.layers)
    for (const auto& [w, p] : layer) {
      // Symbolic gates take their angle from θ by index, and fixed gates use their own angle.
      const test::Dense u = rotation(Case::matrix(w), p.is_symbolic() ? theta[p.index] : p.angle, dim);
      // Each gate conjugates the accumulated observable in processing order: O ← U† O U.
      o = tarvex::test::matmul(tarvex::test::matmul(tarvex::test::adjoint(u, dim), o, dim), u, dim);
    }
  // The real part of the diagonal entry at the initial basis state.
  return o[c.state * dim + c.state].real();
}

template <class Case>
void check_against_dense(std::uint64_t seed, const policy::TruncationConfig& cfg) {
  constexpr std::uint32_t n_params = 3;
  std::mt19937_64 rng(seed);
  const RandomCircuit c = random_circuit(rng, Case::kUnits, n_params, true);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  // The same circuit is built with one thread and with three, and each model must match the dense
  // value.
  for (const std::size_t threads : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " threads " << threads);
    const BuildOutput out = run_build<Case>(c, threads, cfg, n_params);
    EXPECT_EQ(out.model.n_params(), n_params);
    // Five layers of three gates each. The trailing empty layer adds no gate.
    EXPECT_EQ(out.gates.size(), 15u);
    for (int trial = 0; trial < 4; ++trial) {
      const std::vector<double> theta = {angle(rng), angle(rng), angle(rng)};
      EXPECT_NEAR(out.model.evaluate(theta), dense_value<Case>(c, theta), 1e-10);
    }
  }
}

TEST(SurrogateBuild, ModelEqualsTheDenseEvolutionAtEveryParameterSet) {
  policy::TruncationConfig plain;
  policy::TruncationConfig simplified;
  simplified.simplify = true;
  // A floor above every live count suspends pruning and removal entirely.
  policy::TruncationConfig floor;
  // Weight 0 and frequency 0 are the tightest limits there are, so the dense match depends on the
  // floor keeping them from being applied.
  floor.min_terms = 1'000'000;
  floor.weight = 0;
  floor.frequency = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    check_against_dense<PauliCase>(seed, plain);
    check_against_dense<MajoranaCase>(seed, plain);
  }
  check_against_dense<PauliCase>(5, simplified);
  check_against_dense<MajoranaCase>(6, simplified);
  check_against_dense<PauliCase>(7, floor);
}

TEST(SurrogateBuild, ParameterAtAQuarterTurnMatchesTheCliffordFold) {
  // The same gates once with fixed quarter turns (folded into the frame) and once with
  // parameters evaluated there (scanned).
  std::mt19937_64 rng(17);
  RandomCircuit fixed = random_circuit(rng, PauliCase::kUnits, 1, false);
  // param is a copy of fixed, so both circuits have the same generators in the same order and
  // differ only in how the angles are given.
  RandomCircuit param = fixed;
  for (std::size_t l = 0; l < fixed.layers.size(); ++l)
    for (std::size_t g = 0; g < fixed.layers[l].size(); ++g) {
      fixed.layers[l][g].second = GateParam::fixed(M_PI / 2);
      param.layers[l][g].second = GateParam::symbolic(0);
    }
  const policy::TruncationConfig cfg;
  const BuildOutput a = run_build<PauliCase>(fixed, 2, cfg, 1);
  const BuildOutput b = run_build<PauliCase>(param, 2, cfg, 1);
  // Model a has no live symbolic gate, so any θ gives its value. Model b is evaluated at the
  // quarter turn that a folded in.
  EXPECT_NEAR(a.model.evaluate(std::vector<double>{0.0}), b.model.evaluate(std::vector<double>{M_PI / 2}), 1e-12);
  EXPECT_NEAR(a.model.evaluate(std::vector<double>{0.0}), dense_value<PauliCase>(fixed, {}), 1e-12);
  EXPECT_EQ(a.phase_stats.visited, 0u);  // every gate was folded
  EXPECT_GT(b.phase_stats.visited, 0u);
}

TEST(SurrogateBuild, WeightLimitRemovesHeavyTermsAfterEveryGate) {
  // Without Clifford folds the stored keys are the terms themselves, so the build must agree with
  // the reference propagation that drops terms above the weight after every gate.
  constexpr std::uint32_t n_params = 2;
  std::mt19937_64 rng(23);
  const RandomCircuit c = random_circuit(rng, PauliCase::kUnits, n_params, false);
  policy::TruncationConfig cfg;
  cfg.weight = 2;
  const BuildOutput out = run_build<PauliCase>(c, 3, cfg, n_params);
  const std::vector<double> theta = {0.4, -1.3};
  tarvex::test::KeyMap<double, 1> ref;
  // The observable is loaded whole: its heavy terms branch in the first gate before the flush.
  for (const auto& [w, v] : c.observable) ref[PauliCase::key(w)] += v;
  for (const auto& layer : c.layers)
    for (const auto& [w, p] : layer) {
      ref = tarvex::test::reference_rotation<pauli::PauliAlgebra>(ref, PauliCase::key(w), 1.0,
                                                                  p.is_symbolic() ? theta[p.index] : p.angle, {},
                                                                  PauliCase::kUnits);
      // Heavy keys are erased after each gate, mirroring the build's limit.
      std::erase_if(ref, [](const auto& kv) { return pauli::PauliAlgebra::weight(kv.first) > 2; });
    }
  double expected = 0.0;
  const std::vector<std::uint64_t> state = {c.state};
  for (const auto& [k, v] : ref) expected += v * pauli::PauliAlgebra::trace(k, state);
  EXPECT_NEAR(out.model.evaluate(theta), expected, 1e-12);
  // The build may hold fewer stored terms than the reference map, but never more.
  EXPECT_LE(out.phase_stats.terms, ref.size());
  // At least one merge shrank the store, so the weight limit really removed terms in this circuit.
  EXPECT_TRUE(std::any_of(out.merges.begin(), out.merges.end(),
                          [](const MergeRecord& m) { return m.terms_after < m.terms_before; }));
}

TEST(SurrogateBuild, FlushPrunesByFrequencyAndMagnitude) {
  // Observable Z0 + 0.5 Z1 in state |00>, one gate on X0.
  struct Case {
    GateParam param;
    std::optional<std::uint64_t> frequency;
    std::optional<double> coefficient;
    std::uint64_t terms;
    double value;
  };
  // Z0 is key word 2 and Z1 is word 8, and the gate X0 (word 1) turns Z0 into a cos θ part on Z0
  // and a sin θ part on Y0. Frequency 0 strips both parts, leaving 0.5·Z1 (one term). Frequency 1
  // keeps Z0, Y0 and Z1 (three terms). Y0 has zero value in |00>, so it never changes the sum. For
  // the fixed angle, sin 0.01 ≈ 0.01 falls below a 0.05 cutoff but not below 0.005.
  const Case cases[] = {
      {GateParam::symbolic(0), 0, std::nullopt, 1, 0.5},  // both branches of Z0 carry a factor
      {GateParam::symbolic(0), 1, std::nullopt, 3, 0.5 + std::cos(0.7)},
      {GateParam::fixed(0.01), std::nullopt, 0.05, 2, 0.5 + std::cos(0.01)},  // the sin 0.01 branch
      {GateParam::fixed(0.01), std::nullopt, 0.005, 3, 0.5 + std::cos(0.01)},
  };
  for (const Case& c : cases) {
    policy::TruncationConfig cfg;
    cfg.frequency = c.frequency;
    cfg.coefficient = c.coefficient;
    runtime::ThreadPool pool(2);
    BuildSettings s;
    s.n_units = 2;
    s.truncation = &cfg;
    s.n_params = 1;
    s.pool = &pool;
    const std::vector<std::pair<pauli::PauliString, double>> terms = {{PauliCase::term(2), 1.0},
                                                                      {PauliCase::term(8), 0.5}};
    const Layers<pauli::PauliString> layers = {{{std::nullopt, PauliCase::term(1), c.param}}};
    const BuildOutput out = build<pauli::PauliEngineTraits>(terms, layers, s);
    EXPECT_EQ(out.merges[0].terms_after, c.terms);
    EXPECT_NEAR(out.model.evaluate(std::vector<double>{0.7}), c.value, 1e-15);
  }
}

/// A bar that records its refreshes.
struct RecordingBar : runtime::Progress::Bar {
  std::vector<std::uint64_t>* ticks;
  explicit RecordingBar(std::vector<std::uint64_t>* t) : ticks(t) {}
  void refresh(std::uint64_t k, std::uint64_t, const std::string*) noexcept override { ticks->push_back(k); }
  void close(std::uint64_t) noexcept override {}
};

/// A clock that always moves far enough for the bar to refresh at every tick.
std::uint64_t fast_clock() noexcept {
  static std::uint64_t t = 0;
  return t += 1'000'000'000;
}

TEST(SurrogateBuild, RecordsEveryGateWithRunningMonomialCounts) {
  using pauli::PauliString;
  // Z on qubit q is bit 2q+1 and X on qubit q is bit 2q.
  const auto z = [](std::uint64_t q) { return PauliCase::term(std::uint64_t{2} << (2 * q)); };
  const auto x = [](std::uint64_t q) { return PauliCase::term(std::uint64_t{1} << (2 * q)); };
  const std::vector<std::pair<pauli::PauliString, double>> terms = {{z(0), 1.0}, {z(1), 0.5}};
  // Layers [[X0(p0), X1(p1)], [], [X0 fixed 0.3], [X2(p0)], [X0(p1)], [X1 fixed π], [X3(p0)]].
  Layers<pauli::PauliString> layers = {
      {{7, x(0), GateParam::symbolic(0)}, {std::nullopt, x(1), GateParam::symbolic(1)}},
      {},
      {{9, x(0), GateParam::fixed(0.3)}},
      {{std::nullopt, x(2), GateParam::symbolic(0)}},
      {{std::nullopt, x(0), GateParam::symbolic(1)}},
      {{std::nullopt, x(1), GateParam::fixed(M_PI)}},
      {{std::nullopt, x(3), GateParam::symbolic(0)}},
  };
  policy::TruncationConfig cfg;
  // 2^40 exceeds 32 bits. The merge records must still show this value rather than the clamped
  // one.
  cfg.frequency = std::uint64_t{1} << 40;
  cfg.coefficient = 1e-3;
  runtime::ThreadPool pool(2);
  std::vector<std::uint64_t> ticks;
  runtime::Progress bar(std::make_unique<RecordingBar>(&ticks), 3, &fast_clock);
  BuildSettings s;
  s.n_units = 4;
  s.truncation = &cfg;
  s.n_params = 2;
  s.pool = &pool;
  s.progress = &bar;
  const BuildOutput out = build<pauli::PauliEngineTraits>(terms, layers, s);

  ASSERT_EQ(out.gates.size(), 7u);
  ASSERT_EQ(out.merges.size(), 7u);
  // Layer 1 is empty, so gate indices skip it.
  const std::uint64_t layer_of[] = {0, 0, 2, 3, 4, 5, 6};
  u128 before = 2;  // the two constant leaves
  for (std::size_t i = 0; i < 7; ++i) {
    const BuildGateRecord& g = out.gates[i];
    const MergeRecord& m = out.merges[i];
    EXPECT_EQ(g.gate_idx, i);
    EXPECT_EQ(m.gate_idx, i);
    EXPECT_EQ(g.layer_idx, layer_of[i]);
    EXPECT_EQ(m.layer_idx, layer_of[i]);
    EXPECT_EQ(g.terms, m.terms_after);
    EXPECT_TRUE(g.monomials == m.monomials_after);
    EXPECT_TRUE(m.monomials_before == before);
    // Each merge starts from the count the previous merge ended with.
    before = m.monomials_after;
    EXPECT_EQ(m.frequency, cfg.frequency);  // recorded unclamped
    EXPECT_EQ(m.coefficient, cfg.coefficient);
    EXPECT_EQ(m.weight, std::nullopt);
    EXPECT_STREQ(m.trigger, "emit");
    EXPECT_GE(g.ms_per_gate, 0.0);
  }
  // The optional first field of a Gate shows up as qiskit_gate_idx in both the gate and merge
  // records. Gates given none record nullopt.
  EXPECT_EQ(out.gates[0].qiskit_gate_idx, 7u);
  EXPECT_EQ(out.gates[1].qiskit_gate_idx, std::nullopt);
  EXPECT_EQ(out.merges[2].qiskit_gate_idx, 9u);
  // Z0 branches under X0(p0): two terms, two monomials each way; X2 and X3 touch nothing.
  EXPECT_EQ(out.merges[0].terms_before, 3u);
  EXPECT_EQ(out.merges[0].terms_after, 3u);
  EXPECT_TRUE(out.merges[0].monomials_after == 3);
  EXPECT_EQ(out.merges[3].terms_after, out.merges[2].terms_after);
  EXPECT_TRUE(out.merges[3].monomials_after == out.merges[3].monomials_before);
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{3, 3, 1}));
  EXPECT_EQ(out.phase_stats.partitions, 2u);
  EXPECT_EQ(out.phase_stats.declined, 0u);
  EXPECT_EQ(out.phase_stats.terms, out.gates.back().terms);
  EXPECT_EQ(out.phase_stats.claims_s, 0.0);
  EXPECT_EQ(out.phase_stats.claims_busy_s, 0.0);
}

TEST(SurrogateBuild, EmptyObservablesAndCircuits) {
  runtime::ThreadPool pool(2);
  const policy::TruncationConfig cfg;
  BuildSettings s;
  s.n_units = 4;
  s.truncation = &cfg;
  s.pool = &pool;
  // No terms: every gate still gets its records, with nothing in them.
  Layers<pauli::PauliString> layers = {{{std::nullopt, PauliCase::term(1), GateParam::fixed(M_PI / 2)},
                                        {std::nullopt, PauliCase::term(4), GateParam::symbolic(0)}}};
  // With no terms, both the Clifford gate and the symbolic gate still produce a merge record of
  // zeros.
  const BuildOutput empty = build<pauli::PauliEngineTraits>({}, layers, s);
  ASSERT_EQ(empty.merges.size(), 2u);
  for (const MergeRecord& m : empty.merges) {
    EXPECT_EQ(m.terms_before, 0u);
    EXPECT_EQ(m.terms_after, 0u);
    EXPECT_TRUE(m.monomials_after == 0);
  }
  EXPECT_TRUE(empty.model.terms().empty());
  // No gates: the observable is compiled as loaded (Z0 valued -1 in state 1, X0 dropped as 0).
  const std::vector<std::uint64_t> state = {1};
  s.initial_state = state;
  const std::vector<std::pair<pauli::PauliString, double>> terms = {{PauliCase::term(2), 0.25},
                                                                    {PauliCase::term(1), 3.0}};
  // Two empty layers give no gate records. State 1 sets qubit 0, so Z0 is worth −1 and the model
  // is 0.25 × −1. X0 has zero value and is dropped, leaving one term.
  const BuildOutput none = build<pauli::PauliEngineTraits>(terms, {{}, {}}, s);
  EXPECT_TRUE(none.gates.empty());
  EXPECT_EQ(none.model.terms().size(), 1u);
  EXPECT_EQ(none.model.evaluate(std::vector<double>{}), -0.25);
}

TEST(SurrogateBuild, RowCeilingEndsTheBuild) {
  runtime::ThreadPool pool(1);
  const policy::TruncationConfig cfg;
  BuildSettings s;
  s.n_units = 4;
  s.truncation = &cfg;
  s.pool = &pool;
  const std::vector<std::pair<pauli::PauliString, double>> terms = {{PauliCase::term(2), 1.0}};
  const Layers<pauli::PauliString> layers = {{{std::nullopt, PauliCase::term(1), GateParam::symbolic(0)}}};
  // Under symbolic X0, Z0 needs two rows. A one-row ceiling therefore stops the build with
  // TermIndexCeilingReached.
  storage::ScopedRowCeiling ceiling(1);
  EXPECT_THROW(build<pauli::PauliEngineTraits>(terms, layers, s), TermIndexCeilingReached);
}

}  // namespace
}  // namespace tarvex::surrogate
