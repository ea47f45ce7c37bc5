/*
 * Checks that compile turns a symbolic store into signed terms that point at slots of an
 * evaluation tape, and that their values match a direct evaluation. random_key and random_frame
 * supply random keys and a random Clifford frame. check_against_direct_evaluation works out the
 * expected value of every row before calling compile, because compile empties the store's
 * coefficients. It then runs the tape on cos/sin pairs and compares the results term by term. A
 * second test checks against the numeric engine's own expectation, and a third covers empty
 * stores, stores with only off-diagonal keys, and Majorana signs.
 */
#include "surrogate/compile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "core/engine/partitioned_store.h"
#include "majorana/algebra.h"
#include "pauli/algebra.h"
#include "surrogate/graph_oracle.h"
#include "surrogate/model.h"

namespace tarvex::surrogate {
namespace {

using S = SymbolicCoeff;
using pauli::PauliAlgebra;
using majorana::MajoranaAlgebra;

/// A key on at most three units: mostly diagonal (Z parts, or paired Majorana sites), so that
/// most terms survive.
template <std::size_t W>
algebra::BasisString<W> random_key(std::mt19937_64& rng, std::size_t n_units, bool pauli) {
  algebra::BasisString<W> k;
  // Runs zero to three times, so the identity key is possible. A unit that is drawn twice only
  // sets the same bits again.
  for (std::size_t i = rng() % 4; i > 0; --i) {
    const std::size_t u = rng() % n_units;
    // Four draws in five set bit 2u+1 (for Majorana, bit 2u as well, which gives a pair).
    // Otherwise one of the unit's two bits is set at random.
    if (rng() % 5 != 0) {
      if (!pauli) k.set(2 * u);
      k.set(2 * u + 1);
    } else {
      k.set(2 * u + rng() % 2);
    }
  }
  return k;
}

template <class A, std::size_t W>
algebra::CliffordTableau<W> random_frame(std::mt19937_64& rng, std::size_t n_units, bool pauli) {
  algebra::CliffordTableau<W> frame(n_units);
  for (int i = 0; i < 3; ++i) {
    algebra::BasisString<W> g = random_key<W>(rng, n_units, pauli);
    g.set(2 * (rng() % n_units));  // never the identity
    // The angles alternate +π/2, −π/2, +π/2 for i = 0, 1, 2. Each rotation is composed onto the
    // frame built so far.
    frame.template compose<A>(algebra::CliffordTableau<W>::template from_rotation<A>(
        n_units, g, (i % 2 ? -0.5 : 0.5) * std::numbers::pi));
  }
  return frame;
}

/// Compiles a random symbolic store and checks every term, in partition-then-row order, against
/// the graph evaluated directly times the frame's sign and the key's value in the initial state.
template <class A, std::size_t W>
void check_against_direct_evaluation(std::uint64_t seed, std::size_t n_units, std::size_t partitions, bool framed) {
  constexpr bool pauli = std::is_same_v<A, pauli::PauliAlgebra>;
  std::mt19937_64 rng(seed);
  std::vector<S> graphs = test::random_graphs(rng, 40, 3);
  // The empty coefficient lets some surviving terms compile to kZeroSlot. zero_coeffs counts them,
  // and the count must equal zero_slots at the end.
  graphs.push_back(S());
  auto store = SymbolicStore<W>::with_inline_positions(n_units, partitions, 8);
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(store.add(random_key<W>(rng, n_units, pauli), graphs[rng() % graphs.size()]).ok());
  if (framed) store.clifford_frame = random_frame<A, W>(rng, n_units, pauli);
  // Two 64-bit words cover every register used here, up to 70 units.
  std::vector<std::uint64_t> state = {rng(), rng()};
  const std::vector<double> theta = test::random_angles(rng, 3);

  std::vector<double> want;  // per surviving term: sign × value × coefficient(θ)
  std::size_t zero_coeffs = 0;
  for (const auto& part : store.partitions)
    for (std::size_t r = 0; r < part.rows(); ++r) {
      algebra::BasisString<W> key = part.index.row(static_cast<std::uint32_t>(r));
      double sign = 1.0;
      if (framed) {
        const auto m = algebra::CliffordTableau<W>::template apply_rows<A>(store.clifford_frame.forward, key);
        key = m.image;
        sign = m.sign;
      }
      const double v = sign * A::trace(key, state, n_units);
      // Terms whose traced value is zero are skipped. compile must drop the same terms, which is
      // what lets want and ct.terms be compared by index.
      if (v == 0.0) continue;
      if (!part.coeffs[r]) ++zero_coeffs;
      want.push_back(v * test::eval(part.coeffs[r], theta));
    }
  ASSERT_GT(want.size(), 10u);

  // After compile, every row's coefficient tests false (checked just below). This is why want had
  // to be filled beforehand.
  CompiledTerms ct = compile<A, W>(store, n_units, state);
  for (const auto& part : store.partitions)
    for (const S& c : part.coeffs) EXPECT_FALSE(c);
  ASSERT_EQ(ct.terms.size(), want.size());
  ASSERT_TRUE(ct.tape.well_formed());
  std::vector<double> trig;
  // The trig input holds one pair per angle: {cos θ0, sin θ0, cos θ1, sin θ1, …}.
  for (double x : theta) trig.insert(trig.end(), {std::cos(x), std::sin(x)});
  std::vector<double> slots;
  ct.tape.evaluate_into(trig, slots);
  std::size_t zero_slots = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const SurrogateTerm& t = ct.terms[i];
    EXPECT_TRUE(t.sign == 1.0 || t.sign == -1.0);
    // A term with an empty coefficient has no tape slot, and its expected value must be exactly
    // zero.
    if (t.slot == kZeroSlot) {
      ++zero_slots;
      EXPECT_EQ(want[i], 0.0);
      continue;
    }
    EXPECT_DOUBLE_EQ(t.sign * slots[t.slot], want[i]) << i;
  }
  EXPECT_EQ(zero_slots, zero_coeffs);
}

TEST(Compile, TermsMatchDirectEvaluationForEveryAlgebraAndWidth) {
  for (const bool framed : {false, true}) {
    // Each unit takes two key bits, so 40 units need 80 bits (two words) and 70 units need 140
    // bits (the four-word case). Every width is run both with and without a frame.
    check_against_direct_evaluation<pauli::PauliAlgebra, 1>(1, 12, 3, framed);
    check_against_direct_evaluation<pauli::PauliAlgebra, 2>(2, 40, 4, framed);
    check_against_direct_evaluation<pauli::PauliAlgebra, 4>(3, 70, 1, framed);
    check_against_direct_evaluation<majorana::MajoranaAlgebra, 1>(4, 10, 3, framed);
    check_against_direct_evaluation<majorana::MajoranaAlgebra, 2>(5, 40, 2, framed);
  }
}

TEST(Compile, PauliModelAgreesWithTheNumericalStoresExpectation) {
  // An independent path: the engine's own read-out of a float64 store with the same terms.
  std::mt19937_64 rng(7);
  const std::size_t n = 20;
  std::vector<S> graphs = test::random_graphs(rng, 40, 3);
  const std::vector<double> theta = test::random_angles(rng, 3);
  auto sym = SymbolicStore<1>::with_inline_positions(n, 3, 8);
  auto num = engine::PartitionedStore<double, 1>::with_inline_positions(n, 3, 8);
  for (int i = 0; i < 200; ++i) {
    const algebra::BasisString<1> k = random_key<1>(rng, n, true);
    const S& g = graphs[rng() % graphs.size()];
    ASSERT_TRUE(sym.add(k, g).ok());
    // The numeric store gets each graph already evaluated at θ. Both stores then share one frame,
    // so the two read-outs must agree.
    ASSERT_TRUE(num.add(k, test::eval(g, theta)).ok());
  }
  const algebra::CliffordTableau<1> frame = random_frame<pauli::PauliAlgebra, 1>(rng, n, true);
  sym.clifford_frame = frame;
  num.clifford_frame = frame;
  const std::vector<std::uint64_t> state = {rng()};
  const double want = num.expectation<pauli::PauliAlgebra>(state);
  CompiledTerms ct = compile<pauli::PauliAlgebra, 1>(sym, n, state);
  const SurrogateModel model(std::move(ct.terms), std::move(ct.tape), 3);
  // The tolerance grows with the size of the expected value.
  EXPECT_NEAR(model.evaluate(theta), want, 1e-9 * (1.0 + std::fabs(want)));
}

TEST(Compile, EmptyStoresAndStoresWithoutDiagonalTerms) {
  auto empty = SymbolicStore<1>::with_inline_positions(4, 3, 8);
  CompiledTerms a = compile<pauli::PauliAlgebra, 1>(empty, 4, {});
  EXPECT_TRUE(a.tape.ops.empty());
  EXPECT_TRUE(a.terms.empty());

  auto offdiag = SymbolicStore<1>::with_inline_positions(4, 2, 8);
  for (std::size_t q = 0; q < 4; ++q) {
    algebra::BasisString<1> k;
    k.set(2 * q);  // an X on qubit q
    ASSERT_TRUE(offdiag.add(k, S::constant(1.0)).ok());
  }
  // 0xF sets all four qubits, but each key is a lone X, whose expectation in a basis state is
  // zero. Every term drops and no tape op is emitted.
  CompiledTerms b = compile<pauli::PauliAlgebra, 1>(offdiag, 4, std::vector<std::uint64_t>{0xF});
  EXPECT_TRUE(b.tape.ops.empty());
  EXPECT_TRUE(b.terms.empty());

  // Majorana: an unpaired site drops the term; paired sites give (-1)^(h/2) times ±1 per site.
  auto maj = SymbolicStore<1>::with_inline_positions(3, 1, 8);
  const S one = S::constant(1.0);
  algebra::BasisString<1> lone, occupied, empty_site, both;
  // lone is an unpaired site and is dropped. The other three terms keep insertion order in the
  // single partition, with state bits 0 and 2 set.
  lone.set(0);
  occupied.set(0), occupied.set(1);
  empty_site.set(2), empty_site.set(3);
  both.set(0), both.set(1), both.set(4), both.set(5);
  for (const auto& k : {lone, occupied, empty_site, both}) ASSERT_TRUE(maj.add(k, one).ok());
  CompiledTerms c = compile<majorana::MajoranaAlgebra, 1>(maj, 3, std::vector<std::uint64_t>{0b101});
  ASSERT_EQ(c.terms.size(), 3u);
  EXPECT_EQ(c.tape.ops.size(), 1u);  // the shared constant, once
  EXPECT_EQ(c.terms[0].sign, 1.0);
  EXPECT_EQ(c.terms[1].sign, -1.0);
  EXPECT_EQ(c.terms[2].sign, -1.0);
  // All three terms share the constant's single op, at slot 0.
  for (const SurrogateTerm& t : c.terms) EXPECT_EQ(t.slot, 0u);
}

}  // namespace
}  // namespace tarvex::surrogate
