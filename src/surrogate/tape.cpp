/*
 * Compiles graphs of symbolic coefficients into one flat tape of CompiledOps, then evaluates,
 * checks, joins and encodes such tapes. compile_batch walks the expression graph with an explicit
 * stack and emits each node after its children. A shared node publishes its slot in an identity
 * table. A node held by a single handle passes its slot to its parent through a LIFO of pending
 * slots. Each tape operation reads only earlier slots, so evaluate_into fills every slot in one
 * forward pass. merge_shards and compile_batch reach cancellation safe points; on cancel,
 * compile_batch hands the batch to background release before rethrowing.
 */
#include "surrogate/tape.h"

#include <algorithm>
#include <string>

#include "core/invariant.h"
#include "core/runtime/cancel.h"
#include "core/runtime/release_later.h"
#include "surrogate/identity_table.h"

namespace tarvex::surrogate {

// A single in-order pass is enough because each operand names an earlier slot (see well_formed).
// Tag 3 reads cos at trig[2p] and any other tag above 2 reads sin at trig[2p + 1]. Example: ops
// [const 2.0, cos(p=1, slot 0)] with trig [c0, s0, c1, s1] give v = [2.0, 2.0·c1].
void CompiledCoeff::evaluate_into(std::span<const double> trig, std::vector<double>& scratch) const {
  const std::size_t n = ops.size();
  // Resizing rather than reassigning lets a caller reuse one scratch vector across evaluations
  // without reallocating once its capacity suffices.
  scratch.resize(n);
  double* v = scratch.data();
  const double* t = trig.data();
  for (std::size_t i = 0; i < n; ++i) {
    const CompiledOp& op = ops[i];
    switch (op.tag) {
      case 0: v[i] = std::bit_cast<double>(op.a); break;
      case 1: v[i] = v[op.a] + v[op.b]; break;
      case 2: v[i] = std::bit_cast<double>(op.a) * v[op.b]; break;
      case 3: v[i] = t[2 * std::size_t{op.param}] * v[op.a]; break;
      default: v[i] = t[2 * std::size_t{op.param} + 1] * v[op.a]; break;
    }
  }
}

// The slot rules are only checked for fields that hold slots, since a Const's a and a Scale's a
// are float bits. Because every operand must be below i, operation 0 can pass only as a Const.
bool CompiledCoeff::well_formed() const noexcept {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const CompiledOp& op = ops[i];
    switch (op.tag) {
      case 0: break;
      case 1: if (op.a >= i || op.b >= i) return false; break;
      case 2: if (op.b >= i) return false; break;
      case 3:
      case 4: if (op.a >= i) return false; break;
      default: return false;
    }
  }
  return true;
}

// Example: a tape with cos(p=0) and sin(p=3) gives 4, so trig must hold at least 8 values.
std::uint64_t CompiledCoeff::params_needed() const noexcept {
  std::uint64_t n = 0;
  for (const CompiledOp& op : ops)
    if (op.tag == 3 || op.tag == 4) n = std::max(n, std::uint64_t{op.param} + 1);
  return n;
}

// Each shard's offset is the joined length before it. Example: shards of 3 and 5 operations give
// offsets [0, 3], and the second shard's add(0, 1) becomes add(3, 4). Const operands and Scale
// factors are float bits and are copied unshifted.
std::pair<CompiledCoeff, std::vector<std::uint64_t>> CompiledCoeff::merge_shards(std::vector<CompiledCoeff> shards) {
  std::size_t total = 0;
  for (const CompiledCoeff& s : shards) total += s.size();
  CompiledCoeff out;
  out.ops.reserve(total);
  std::vector<std::uint64_t> offsets;
  offsets.reserve(shards.size());
  for (CompiledCoeff& s : shards) {
    const std::uint64_t off = out.ops.size();
    offsets.push_back(off);
    // The test compares against max − off so the check itself cannot wrap; an operand that would
    // overflow raises InvariantError naming the field.
    const auto shift = [off](const char* name, std::uint64_t slot) {
      if (slot > ~std::uint64_t{0} - off)
        throw InvariantError(std::string("tape operand ") + name + " = " + std::to_string(slot) +
                             " overflows when shifted by shard offset " + std::to_string(off));
      return slot + off;
    };
    // A safe point between pieces of operations: shards of millions of operations.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    for (std::size_t begin = 0; begin < s.ops.size(); begin += kPiece) {
      // No safe point before the first piece, so a shard of at most 65536 operations is copied
      // without one.
      if (begin != 0) runtime::checkpoint();
      const std::size_t end = std::min(s.ops.size(), begin + kPiece);
      for (std::size_t i = begin; i < end; ++i) {
        CompiledOp op = s.ops[i];
        switch (op.tag) {
          case 1: op.a = shift("a", op.a); op.b = shift("b", op.b); break;
          case 2: op.b = shift("b", op.b); break;
          case 3:
          case 4: op.a = shift("a", op.a); break;
          default: break;
        }
        out.ops.push_back(op);
      }
    }
    // Each shard is freed as soon as it is copied, which keeps peak memory near the joined tape
    // plus the shards not yet copied.
    s = CompiledCoeff();
  }
  return {std::move(out), std::move(offsets)};
}

// Unlike merge_shards, operands are not shifted. A single part is moved out without copying.
CompiledCoeff CompiledCoeff::concat(std::vector<CompiledCoeff> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  std::size_t total = 0;
  for (const CompiledCoeff& p : parts) total += p.size();
  CompiledCoeff out;
  out.ops.reserve(total);
  for (CompiledCoeff& p : parts) {
    out.ops.insert(out.ops.end(), p.ops.begin(), p.ops.end());
    p = CompiledCoeff();
  }
  return out;
}

namespace {

// Little-endian: the lowest byte comes first, so 0x0102 is written as 02 01 followed by six zero
// bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The reserve is an upper bound: 8 bytes for the count plus 17 per operation (a tag byte and two
// u64s). Const takes 9 bytes and Cos/Sin take 13. Any tag above 2 is written as param then a.
std::vector<std::uint8_t> CompiledCoeff::encode_ops(std::size_t begin, std::size_t end) const {
  std::vector<std::uint8_t> out;
  out.reserve(8 + 17 * (end - begin));
  put_u64(out, end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const CompiledOp& op = ops[i];
    out.push_back(static_cast<std::uint8_t>(op.tag));
    switch (op.tag) {
      case 0: put_u64(out, op.a); break;
      case 1:
      case 2: put_u64(out, op.a); put_u64(out, op.b); break;
      default: put_u32(out, op.param); put_u64(out, op.a); break;
    }
  }
  return out;
}

namespace {

using SlotTable = IdentityTable<const Node*, std::uint64_t, AddressHash>;

// Raises through TARVEX_CHECK when the node was never compiled as a shared node.
std::uint64_t slot_in(SlotTable& t, const Node* n) {
  const std::uint64_t* s = t.find(n);
  TARVEX_CHECK(s != nullptr, "no entry found for key");
  return *s;
}

}  // namespace

// A null root is skipped and keeps kZeroSlot. A root with use_count 1 is pushed with its batch
// index so its slot goes straight into roots. A shared root is pushed once even if it appears
// several times, and it is resolved from the table after the walk.
CompiledBatch compile_batch(std::vector<SymbolicCoeff> batch) {
  constexpr std::size_t kNotRoot = ~std::size_t{0};
  CompiledBatch out;
  out.roots.assign(batch.size(), kZeroSlot);
  // Shared nodes get their slot through the table. A node with a single handle has a single
  // parent edge (or is a root held once): its slot goes to that parent through a stack instead.
  // The decision is taken once per edge and carried, since other threads may take references
  // meanwhile; a count of 1 is only seen when no other edge to the node exists.
  SlotTable slot_of;
  // Deduplicates shared roots that appear more than once in the batch.
  IdentityTable<const Node*, char, AddressHash> pushed;
  // Slots of unique nodes that are finished but not yet consumed; each is popped exactly once by
  // its single parent.
  std::vector<std::uint64_t> pending;
  struct Entry {
    const Node* n;
    std::size_t root;  // batch index of a unique root, else kNotRoot
    bool exit, is_unique, unique_a, unique_b;
  };
  std::vector<Entry> stack;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Node* r = batch[i].node();
    if (r == nullptr) continue;
    if (r->use_count() == 1)
      stack.push_back({r, i, false, true, false, false});
    else if (pushed.try_emplace(r, 1).second)
      stack.push_back({r, kNotRoot, false, false, false, false});
  }
  // For a unique child, the slot is whatever it pushed last onto pending, which holds because its
  // parent is completed right after its subtree.
  const auto child_slot = [&](const Node* c, bool is_unique) {
    if (!is_unique) return slot_in(slot_of, c);
    TARVEX_CHECK(!pending.empty(), "no entry found for key");
    const std::uint64_t s = pending.back();
    pending.pop_back();
    return s;
  };
  try {
    std::uint64_t steps = 0;
    while (!stack.empty()) {
      // Cancellation is polled as the step counter advances, so a huge graph can be interrupted
      // mid-walk.
      runtime::checkpoint_every(steps++);
      Entry& top = stack.back();
      const Node* n = top.n;
      if (top.exit) {
        // Copied because pop_back destroys the entry that top refers to.
        const Entry e = top;
        stack.pop_back();
        CompiledOp op;
        switch (n->kind()) {
          case NodeKind::Const: op = CompiledOp::constant(n->value()); break;
          case NodeKind::Add: {
            // The second child finished last: a unique one is on top of the pending slots.
            const std::uint64_t b = e.unique_b ? child_slot(n->second(), true) : 0;
            const std::uint64_t a = child_slot(n->first(), e.unique_a);
            op = CompiledOp::add(a, e.unique_b ? b : slot_in(slot_of, n->second()));
            break;
          }
          case NodeKind::Scale: op = CompiledOp::scale(n->value(), child_slot(n->first(), e.unique_a)); break;
          case NodeKind::Cos: op = CompiledOp::cos(n->param(), child_slot(n->first(), e.unique_a)); break;
          case NodeKind::Sin: op = CompiledOp::sin(n->param(), child_slot(n->first(), e.unique_a)); break;
        }
        out.tape.ops.push_back(op);
        // An operation's slot is its index in the tape.
        const std::uint64_t slot = out.tape.ops.size() - 1;
        if (e.root != kNotRoot)
          out.roots[e.root] = slot;
        else if (e.is_unique)
          pending.push_back(slot);
        else
          slot_of.set(n, slot);
        continue;
      }
      // A shared node reached again through another parent has already been emitted; a unique node
      // is never reached twice.
      if (!top.is_unique && slot_of.contains(n)) {
        stack.pop_back();
        continue;
      }
      const Node* a = n->first();
      const Node* b = n->second();
      // Marked for its exit visit before the children are pushed, so the node is completed after
      // both subtrees.
      top.exit = true;
      top.unique_a = a != nullptr && a->use_count() == 1;
      top.unique_b = b != nullptr && b->use_count() == 1;
      const bool ua = top.unique_a, ub = top.unique_b;  // `top` dies with the pushes below
      // b is pushed before a so that a is visited first and b finishes last. A shared child
      // already in the table is not pushed again, but a unique child always is.
      if (b && (ub || !slot_of.contains(b))) stack.push_back({b, kNotRoot, false, ub, false, false});
      if (a && (ua || !slot_of.contains(a))) stack.push_back({a, kNotRoot, false, ua, false, false});
    }
  } catch (...) {
    // Cancelled: the batch's expressions are freed in the background.
    runtime::release_later(std::move(batch));
    // The rethrow happens after the background release, so the caller still sees the original
    // exception.
    throw;
  }
  // Only shared roots are still at kZeroSlot here, because unique roots were filled in the walk.
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (batch[i] && out.roots[i] == kZeroSlot) out.roots[i] = slot_in(slot_of, batch[i].node());
  // Released root by root with safe points between: the last handles of a large graph free
  // millions of nodes, which a cancelled build leaves to the background.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Checked every 64 roots; the handles not yet dropped are handed to background release, and
    // Cancelled is thrown.
    if (i % 64 == 0 && runtime::cancel_requested()) {
      runtime::release_later(std::move(batch));
      throw runtime::Cancelled{};
    }
    // Dropping the handle here may free the root's whole subgraph.
    batch[i] = SymbolicCoeff();
  }
  return out;
}

}  // namespace tarvex::surrogate
