#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/engine/emit_cutoff.h"
#include "core/engine/engine_oracle.h"
#include "core/engine/exchange.h"
#include "core/runtime/pool.h"
#include "majorana/algebra.h"
#include "pauli/algebra.h"
#include "surrogate/graph_oracle.h"
#include "surrogate/symbolic_store.h"

namespace tarvex::surrogate {

namespace {

using S = SymbolicCoeff;
using majorana::MajoranaAlgebra;
using pauli::PauliAlgebra;

struct Mode {
  std::size_t partitions;
  std::size_t threads;
};

/// One gate of a random circuit: a parameter index, or a fixed angle (general or cosine-only).
struct TestGate {
  std::size_t generator;
  GateParam param;
};

/// Every coefficient of the symbolic store, evaluated at theta, must equal the value that the
/// numerical reference propagation reaches with the same angles, on the same keys.
template <class A, std::size_t W>
void check_against_numeric(std::uint64_t seed, std::size_t n_units, std::size_t inline_hint, Mode mode) {
  SCOPED_TRACE(testing::Message() << "seed " << seed << " W " << W << " partitions " << mode.partitions << " threads "
                                  << mode.threads);
  std::mt19937_64 rng(seed);
  runtime::ThreadPool pool(mode.threads);
  auto store = SymbolicStore<W>::with_inline_positions(n_units, mode.partitions, inline_hint);
  tarvex::test::KeyMap<double, W> ref;
  for (const auto& [k, v] : tarvex::test::random_terms<W>(rng, 30, n_units)) {
    ASSERT_TRUE(store.add(k, S::constant(v)).ok());
    ref[k] += v;
  }
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  const std::vector<double> theta = {angle(rng), angle(rng), angle(rng)};
  std::vector<algebra::BasisString<W>> generators;
  for (int i = 0; i < 4; ++i) generators.push_back(tarvex::test::random_key<W>(rng, n_units, 0.3));
  std::vector<TestGate> gates;
  for (int g = 0; g < 12; ++g) {
    const std::size_t gen = rng() % generators.size();
    if (g % 4 == 1) gates.push_back({gen, GateParam::fixed(angle(rng))});
    else if (g % 4 == 3) gates.push_back({gen, GateParam::fixed(g % 8 == 3 ? M_PI : 0.0)});
    else gates.push_back({gen, GateParam::symbolic(static_cast<std::uint32_t>(rng() % theta.size()))});
  }

  for (const TestGate& g : gates) {
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    const algebra::BasisString<W>& p = generators[g.generator];
    const auto ctx = A::template make_signed_gen_context<W>(p, sign);
    const double th = g.param.is_symbolic() ? theta[g.param.index] : g.param.angle;
    if (!g.param.is_symbolic() && std::fabs(std::sin(th)) < 1e-9) {
      pool.run([&] { store.template apply_rotation<A>(ctx, std::cos(th)); });
      ref = tarvex::test::reference_cosine<A>(ref, p, std::cos(th));
    } else {
      ASSERT_TRUE(pool.run([&] { return store.template general_rotation<A>(ctx, g.param, engine::EmitCutoff{}); }).ok());
      ref = tarvex::test::reference_rotation<A>(ref, p, sign, th, {}, n_units);
    }
  }

  std::size_t rows = 0;
  double scale = 0.0;
  for (const auto& [k, v] : ref) scale = std::max(scale, std::fabs(v));
  for (const auto& part : store.partitions) {
    ASSERT_EQ(part.coeffs.size(), part.rows());
    EXPECT_EQ(part.declined, 0u);
    EXPECT_TRUE(part.pending_rows.empty());
    EXPECT_FALSE(part.early_hold_back);
    for (std::size_t r = 0; r < part.rows(); ++r) {
      const algebra::BasisString<W> key = part.index.row(static_cast<std::uint32_t>(r));
      const auto it = ref.find(key);
      ASSERT_NE(it, ref.end()) << "a key the reference does not hold";
      EXPECT_NEAR(test::eval(part.coeffs[r], theta), it->second, 1e-12 * (1.0 + scale));
      ++rows;
    }
  }
  EXPECT_EQ(rows, ref.size());
  EXPECT_EQ(store.claims_s, 0.0);
  EXPECT_EQ(store.claims_busy_ns.load(), 0u);
}

TEST(SymbolicRotation, EvaluatedStoreMatchesNumericalPropagation) {
  for (const Mode mode : {Mode{1, 1}, Mode{3, 3}, Mode{4, 2}}) {
    check_against_numeric<pauli::PauliAlgebra, 1>(1, 6, 12, mode);
    check_against_numeric<majorana::MajoranaAlgebra, 1>(2, 6, 12, mode);
  }
  // Wider keys with few inline positions, so that rows overflow into the index's side store.
  check_against_numeric<pauli::PauliAlgebra, 2>(3, 40, 4, {2, 2});
  check_against_numeric<majorana::MajoranaAlgebra, 4>(4, 70, 6, {3, 3});
}

algebra::BasisString<1> bits(std::uint64_t w) {
  algebra::BasisString<1> k;
  k.words[0] = w;
  return k;
}

/// The row holding key, wherever it is stored.
const S& coeff_of(const SymbolicStore<1>& store, const algebra::BasisString<1>& key) {
  for (const auto& p : store.partitions)
    if (const auto r = p.index.find_with_hash(key, key.hash_value())) return p.coeffs[*r];
  ADD_FAILURE() << "key not stored";
  static const S none;
  return none;
}

TEST(SymbolicRotation, ScanRoutesEveryBranchSharingTheOldNode) {
  runtime::ThreadPool pool(2);
  const algebra::BasisString<1> z0 = bits(2), y0 = bits(3), x0 = bits(1), z1 = bits(8);
  // X·Z = -iY (branch factor +1: a plain Sin node); X·Y = iZ (factor -1: Scale over Sin).
  const S cz = S::constant(0.5), cy = S::constant(0.25);
  auto store = SymbolicStore<1>::with_inline_positions(2, 2, 4);
  ASSERT_TRUE(store.add(z0, cz).ok());
  ASSERT_TRUE(store.add(y0, cy).ok());
  ASSERT_TRUE(store.add(z1, S()).ok());  // commutes with X0: untouched
  ASSERT_TRUE(store.add(bits(2 | 8), S()).ok());  // absent: stays absent, absent branch routed

  const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(x0, 1.0);
  // A cutoff with criteria changes nothing for symbolic branches: nothing is held back.
  engine::EmitCutoff cut;
  cut.coeff_cutoff = 10.0;
  cut.weight_cutoff = 0;
  pool.run([&] { store.scan_phase<pauli::PauliAlgebra>(ctx, GateParam::symbolic(7), cut); });

  std::uint64_t visited = 0, emitted = 0;
  std::vector<const engine::Routed<S, 1>*> routed;
  for (std::size_t s = 0; s < 2; ++s) {
    const auto& p = store.partitions[s];
    visited += p.visited;
    emitted += p.emitted;
    EXPECT_EQ(p.declined, 0u);
    EXPECT_FALSE(p.early_hold_back);
    EXPECT_TRUE(p.pending_rows.empty());
    for (std::size_t d = 0; d < 2; ++d)
      for (const auto& t : store.outboxes.at(s, d)) {
        EXPECT_EQ(d, algebra::partition_of(t.hash, 2));
        routed.push_back(&t);
      }
  }
  EXPECT_EQ(visited, 3u);
  EXPECT_EQ(emitted, 3u);
  ASSERT_EQ(routed.size(), 3u);
  // Both branches of a row refer to the old node: one reference more than before.
  EXPECT_EQ(cz.node()->use_count(), 3u);  // the test's handle, the Cos and the Sin node
  const S& kz = coeff_of(store, z0);
  ASSERT_EQ(kz.node()->kind(), NodeKind::Cos);
  EXPECT_EQ(kz.node()->param(), 7u);
  EXPECT_EQ(kz.node()->first(), cz.node());
  EXPECT_EQ(coeff_of(store, z1), S());
  EXPECT_EQ(coeff_of(store, bits(2 | 8)), S());
  for (const auto* t : routed) {
    if (t->key == y0) {  // from Z0
      ASSERT_EQ(t->coeff.node()->kind(), NodeKind::Sin);
      EXPECT_EQ(t->coeff.node()->first(), cz.node());
    } else if (t->key == z0) {  // from Y0
      ASSERT_EQ(t->coeff.node()->kind(), NodeKind::Scale);
      EXPECT_EQ(t->coeff.node()->value(), -1.0);
      EXPECT_EQ(t->coeff.node()->first()->kind(), NodeKind::Sin);
      EXPECT_EQ(t->coeff.node()->first()->first(), cy.node());
    } else {
      EXPECT_EQ(t->key, bits(3 | 8));
      EXPECT_FALSE(t->coeff.present());
    }
  }

  // The next scan of a partition releases what its outbox row held: the only node left of the
  // first branch of Y0 is freed, and the old Y0 constant loses the reference it held.
  const std::uint64_t cy_refs = cy.node()->use_count();
  pool.run([&] { store.scan_phase<pauli::PauliAlgebra>(ctx, GateParam::fixed(0.3), engine::EmitCutoff{}); });
  EXPECT_LT(cy.node()->use_count(), cy_refs);
}

TEST(SymbolicRotation, FixedAngleWrapsBothBranchesInScaleNodes) {
  runtime::ThreadPool pool(1);
  auto store = SymbolicStore<1>::with_inline_positions(1, 1, 2);
  const S c = S::constant(2.0);
  ASSERT_TRUE(store.add(bits(2), c).ok());  // Z0
  const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(bits(1), -1.0);  // frame sign -1
  const double th = 0.7;
  ASSERT_TRUE(pool.run([&] { return store.general_rotation<pauli::PauliAlgebra>(ctx, GateParam::fixed(th), engine::EmitCutoff{}); }).ok());
  const S& kept = coeff_of(store, bits(2));
  ASSERT_EQ(kept.node()->kind(), NodeKind::Scale);
  EXPECT_EQ(kept.node()->value(), std::cos(th));
  const S& branch = coeff_of(store, bits(3));
  ASSERT_EQ(branch.node()->kind(), NodeKind::Scale);
  // X·Z = -iY, times the sign -1: Im φ = +1, so the branch factor is -sin θ.
  EXPECT_EQ(branch.node()->value(), -std::sin(th));
  EXPECT_EQ(branch.node()->first(), c.node());
}

TEST(SymbolicRotation, CosineOnlyPassScalesAnticommutingPresentCoefficients) {
  runtime::ThreadPool pool(2);
  auto store = SymbolicStore<1>::with_inline_positions(2, 3, 4);
  const S shared = S::cos(1, S::constant(3.0));
  ASSERT_TRUE(store.add(bits(2), shared).ok());      // Z0: anticommutes with X0
  ASSERT_TRUE(store.add(bits(2 | 4), shared).ok());  // Z0 X1: anticommutes, same node
  ASSERT_TRUE(store.add(bits(1), shared).ok());      // X0: commutes
  ASSERT_TRUE(store.add(bits(3 | 8), S()).ok());     // Y0 Z1 absent: stays absent
  const std::uint64_t refs = shared.node()->use_count();
  const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(bits(1), 1.0);
  for (const double cos_theta : {1.0, -1.0}) {
    pool.run([&] { store.apply_rotation<pauli::PauliAlgebra>(ctx, cos_theta); });
    EXPECT_EQ(coeff_of(store, bits(1)), shared);
    EXPECT_EQ(coeff_of(store, bits(3 | 8)), S());
  }
  for (const std::uint64_t k : {2u, 6u}) {
    const Node* outer = coeff_of(store, bits(k)).node();
    ASSERT_EQ(outer->kind(), NodeKind::Scale);
    EXPECT_EQ(outer->value(), -1.0);
    const Node* inner = outer->first();
    ASSERT_EQ(inner->kind(), NodeKind::Scale);
    EXPECT_EQ(inner->value(), 1.0);
    EXPECT_EQ(inner->first(), shared.node());
    EXPECT_EQ(outer->bound(), shared.node()->bound());
    EXPECT_EQ(outer->max_freq(), 1u);
  }
  EXPECT_NE(coeff_of(store, bits(2)), coeff_of(store, bits(6)));
  EXPECT_EQ(shared.node()->use_count(), refs);  // the references moved into the new nodes
  EXPECT_EQ(store.scan_s, 0.0);
  EXPECT_EQ(store.scan_busy_ns.load(), 0u);
}

TEST(SymbolicExchange, DeliveryMergesInOrderAndSharesCoefficients) {
  runtime::ThreadPool pool(1);
  auto store = SymbolicStore<1>::with_inline_positions(1, 1, 2);
  const S c = S::constant(1.0), t1 = S::constant(2.0), t2 = S::constant(3.0), t3 = S::constant(4.0);
  const algebra::BasisString<1> held = bits(2), empty = bits(1);
  ASSERT_TRUE(store.add(held, c).ok());
  ASSERT_TRUE(store.add(empty, S()).ok());
  store.partitions[0].reset_pending();
  auto route = [](const algebra::BasisString<1>& k, const S& v) { return engine::Routed<S, 1>{k, k.hash_value(), v}; };
  auto& box = store.outboxes.at(0, 0);
  box = {route(held, t1), route(held, S()), route(empty, t2), route(bits(8), t3), route(bits(8), t1),
         route(bits(32), S()), route(held, t2), route(held, t3)};
  const engine::RowCount r = pool.run(
      [&] { return store.absorb_exchange<pauli::PauliAlgebra>(store.outboxes, 1, store.absorb_busy_ns, nullptr, nullptr); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.rows, 2u);  // the two new keys; a second routed term for one of them merges
  const auto& p = store.partitions[0];
  EXPECT_EQ(p.exchange_hits, 6u);

  // Add(Add(Add(c, t1), t2), t3): the row first, delivered terms in order; absent ones add nothing.
  const Node* n = coeff_of(store, held).node();
  for (const S* t : {&t3, &t2, &t1}) {
    ASSERT_EQ(n->kind(), NodeKind::Add);
    EXPECT_EQ(n->second(), t->node());
    n = n->first();
  }
  EXPECT_EQ(n, c.node());
  EXPECT_EQ(coeff_of(store, empty), t2);  // an absent row takes the node itself
  const Node* fresh = coeff_of(store, bits(8)).node();
  ASSERT_EQ(fresh->kind(), NodeKind::Add);
  EXPECT_EQ(fresh->first(), t3.node());
  EXPECT_EQ(fresh->second(), t1.node());
  EXPECT_EQ(coeff_of(store, bits(32)), S());  // an absent term for a new key is a new row
  // The outbox keeps its own references until the next scan.
  EXPECT_EQ(t2.node()->use_count(), 5u);  // test, two outbox entries, a row and an Add node

  // Claims: a held-back symbolic branch of a reached row is revived by sharing its node; the
  // discarded mass of a symbolic store stays 0.
  auto& q = store.partitions[0];
  q.reset_pending();
  const S h = S::constant(9.0), lost = S::constant(5.0);
  q.hold_back(0, h);
  q.hold_back(1, lost);
  tarvex::test::set_row_list(q.touched_pending, {0});
  q.discarded_coeff_max = 7.0;
  const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<1>(bits(1), 1.0);
  q.claims<pauli::PauliAlgebra>(0, ctx, store.claim_outboxes);
  ASSERT_EQ(store.claim_outboxes.at(0, 0).size(), 1u);
  EXPECT_EQ(store.claim_outboxes.at(0, 0)[0].coeff, h);
  EXPECT_EQ(store.claim_outboxes.at(0, 0)[0].key, bits(3));
  EXPECT_EQ(h.node()->use_count(), 3u);
  EXPECT_EQ(q.discarded_coeff_l1, 0.0);
  EXPECT_EQ(q.discarded_coeff_max, 0.0);
}

TEST(SymbolicExchange, RetainMovesKeptCoefficientsAndReleasesTheRest) {
  for (const Mode mode : {Mode{1, 1}, Mode{3, 3}, Mode{3, 2}}) {
    runtime::ThreadPool pool(mode.threads);
    auto store = SymbolicStore<1>::with_inline_positions(8, mode.partitions, 4);
    const S keep = S::constant(1.0), drop = S::constant(2.0);
    for (std::uint64_t w = 1; w <= 40; ++w) ASSERT_TRUE(store.add(bits(w), w % 3 == 0 ? S() : (w % 2 ? keep : drop)).ok());
    const std::uint64_t before = store.live_terms();
    const engine::RowCount removed = pool.run([&] {
      return store.retain([](const algebra::BasisString<1>& k, const S& c) { return c.present() && (k.words[0] & 1); });
    });
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed.rows, before - store.live_terms());
    EXPECT_EQ(drop.node()->use_count(), 1u);
    EXPECT_EQ(keep.node()->use_count(), 1u + store.live_terms());
    for (const auto& p : store.partitions) {
      ASSERT_EQ(p.coeffs.size(), p.rows());
      for (std::size_t r = 0; r < p.rows(); ++r) {
        EXPECT_EQ(p.coeffs[r], keep);
        const algebra::BasisString<1> k = p.index.row(static_cast<std::uint32_t>(r));
        EXPECT_EQ(p.index.find_with_hash(k, k.hash_value()), std::optional<std::uint32_t>(static_cast<std::uint32_t>(r)));
      }
    }
  }
}

}  // namespace
}  // namespace tarvex::surrogate
