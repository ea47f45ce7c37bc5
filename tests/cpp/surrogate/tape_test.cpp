/*
 * Checks that compile_batch flattens SymbolicCoeff graphs into one tape in post-order, first child
 * first, compiling each distinct node once. Each root maps to its slot, or to kZeroSlot for an
 * empty coefficient, and the tape evaluates exactly like the graphs. CompiledCoeff tests cover
 * merging shards, which shifts slot operands by each shard's offset. They also cover well_formed,
 * which refuses operands that are not earlier slots and unknown tags.
 */
#include "surrogate/tape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "surrogate/graph_oracle.h"

namespace tarvex::surrogate {

namespace {

using S = SymbolicCoeff;
using Op = CompiledOp;

// Builds the cos, sin pair per angle, [cos θ0, sin θ0, cos θ1, …], which evaluate_into reads.
std::vector<double> trig_of(const std::vector<double>& theta) {
  std::vector<double> t;
  for (double x : theta) {
    t.push_back(std::cos(x));
    t.push_back(std::sin(x));
  }
  return t;
}

// Collects each node reachable from n once; a node already seen is not walked again.
void distinct_nodes(const Node* n, std::set<const Node*>& seen) {
  if (n == nullptr || !seen.insert(n).second) return;
  distinct_nodes(n->first(), seen);
  distinct_nodes(n->second(), seen);
}

TEST(CompileBatch, PostOrderWithTheFirstChildFirst) {
  const S c1 = S::constant(1.5);
  const S root = S::add(S::cos(1, c1), S::scale(2.0, S::sin(0, c1)));
  const CompiledBatch b = compile_batch({root, S(), root});
  // c1 is slot 0, read by both cos (slot 1) and sin (slot 2); scale reads 2, add reads 1 and 3.
  // The empty root maps to kZeroSlot and the repeated root reuses slot 4.
  EXPECT_EQ(b.tape.ops, (std::vector<Op>{Op::constant(1.5), Op::cos(1, 0), Op::sin(0, 0), Op::scale(2.0, 2), Op::add(1, 3)}));
  EXPECT_EQ(b.roots, (std::vector<std::uint64_t>{4, kZeroSlot, 4}));

  // The last pushed root is expanded first; a root that is inside another root is compiled
  // once, before every operation that reads it.
  const S inner = S::cos(2, S::constant(3.0));
  const S outer = S::add(inner, S::constant(1.0));
  const CompiledBatch two = compile_batch({inner, outer});
  EXPECT_EQ(two.tape.ops, (std::vector<Op>{Op::constant(3.0), Op::cos(2, 0), Op::constant(1.0), Op::add(1, 2)}));
  EXPECT_EQ(two.roots, (std::vector<std::uint64_t>{1, 3}));
  const CompiledBatch none = compile_batch({});
  EXPECT_TRUE(none.tape.ops.empty());
  EXPECT_TRUE(none.roots.empty());
}

TEST(CompileBatch, EvaluatesLikeTheGraphsWithOneOperationPerDistinctNode) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 20; ++round) {
    std::vector<S> graphs = test::random_graphs(rng, 60, 4);
    graphs.push_back(S());
    std::set<const Node*> nodes;
    for (const S& g : graphs) distinct_nodes(g.node(), nodes);
    const std::vector<S> keep = graphs;
    const CompiledBatch b = compile_batch(graphs);
    // One operation per distinct node: shared subgraphs are never compiled twice.
    EXPECT_EQ(b.tape.size(), nodes.size());
    EXPECT_TRUE(b.tape.well_formed());
    const auto theta = test::random_angles(rng, 4);
    std::vector<double> slots;
    b.tape.evaluate_into(trig_of(theta), slots);
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (!keep[i]) {
        EXPECT_EQ(b.roots[i], kZeroSlot);
        continue;
      }
      EXPECT_EQ(slots[b.roots[i]], test::eval(keep[i], theta)) << i;
    }
  }
}

TEST(CompiledCoeff, MergeShiftsOnlySlotOperands) {
  CompiledCoeff a{{Op::constant(2.0), Op::cos(3, 0)}};
  CompiledCoeff empty;
  CompiledCoeff c{{Op::constant(1.0), Op::scale(4.0, 0), Op::add(0, 1), Op::sin(1, 2)}};
  // Offsets are each shard's start: a has 2 ops and empty none, so c starts at 2. c's slot
  // operands move by 2, while sin's parameter 1 and the constant and scale values stay.
  auto [tape, offsets] = CompiledCoeff::merge_shards({a, empty, c});
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2, 2}));
  EXPECT_EQ(tape.ops, (std::vector<Op>{Op::constant(2.0), Op::cos(3, 0), Op::constant(1.0), Op::scale(4.0, 2),
                                       Op::add(2, 3), Op::sin(1, 4)}));
  EXPECT_TRUE(tape.well_formed());
  // The highest parameter read is 3, from cos(3, 0), so 4 are needed.
  EXPECT_EQ(tape.params_needed(), 4u);
  EXPECT_EQ(CompiledCoeff::concat({a, c}).ops.size(), 6u);
}

TEST(CompiledCoeff, WellFormedRefusesForwardOperandsAndUnknownTags) {
  // Operands that are not earlier slots: slot 0 with nothing before it, an op's own slot 1, slots
  // 5 and 9 past the end, and tag 5.
  const std::vector<CompiledOp> bad[] = {
      {Op::add(0, 0)},
      {Op::constant(1.0), Op::add(0, 1)},
      {Op::constant(1.0), Op::scale(1.0, 5)},
      {Op::constant(1.0), Op::cos(0, 1)},
      {Op::constant(1.0), Op::sin(0, 9)},
      {CompiledOp{5, 0, 0, 0}},
  };
  for (const auto& ops : bad) EXPECT_FALSE(CompiledCoeff{ops}.well_formed());
  // A Scale's factor and a Const's value are not slots.
  EXPECT_TRUE((CompiledCoeff{{Op::constant(1e300), Op::scale(1e300, 0)}}.well_formed()));
}

}  // namespace
}  // namespace tarvex::surrogate
