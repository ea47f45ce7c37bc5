#include "surrogate/tape.h"

#include <algorithm>
#include <string>

#include "core/invariant.h"
#include "surrogate/identity_table.h"

namespace tarvex::surrogate {

void CompiledCoeff::evaluate_into(std::span<const double> trig, std::vector<double>& scratch) const {
  const std::size_t n = ops.size();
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

std::uint64_t CompiledCoeff::params_needed() const noexcept {
  std::uint64_t n = 0;
  for (const CompiledOp& op : ops)
    if (op.tag == 3 || op.tag == 4) n = std::max(n, std::uint64_t{op.param} + 1);
  return n;
}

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
    const auto shift = [off](const char* name, std::uint64_t slot) {
      if (slot > ~std::uint64_t{0} - off)
        throw InvariantError(std::string("tape operand ") + name + " = " + std::to_string(slot) +
                             " overflows when shifted by shard offset " + std::to_string(off));
      return slot + off;
    };
    for (CompiledOp op : s.ops) {
      switch (op.tag) {
        case 1: op.a = shift("a", op.a); op.b = shift("b", op.b); break;
        case 2: op.b = shift("b", op.b); break;
        case 3:
        case 4: op.a = shift("a", op.a); break;
        default: break;
      }
      out.ops.push_back(op);
    }
    s = CompiledCoeff();
  }
  return {std::move(out), std::move(offsets)};
}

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

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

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

std::uint64_t slot_in(SlotTable& t, const Node* n) {
  const std::uint64_t* s = t.find(n);
  TARVEX_CHECK(s != nullptr, "no entry found for key");
  return *s;
}

}  // namespace

CompiledBatch compile_batch(std::vector<SymbolicCoeff> batch) {
  CompiledBatch out;
  SlotTable slot_of;
  IdentityTable<const Node*, char, AddressHash> pushed;
  struct Entry {
    const Node* n;
    bool exit;
  };
  std::vector<Entry> stack;
  for (const SymbolicCoeff& c : batch)
    if (c && pushed.try_emplace(c.node(), 1).second) stack.push_back({c.node(), false});
  while (!stack.empty()) {
    Entry& top = stack.back();
    const Node* n = top.n;
    if (top.exit) {
      stack.pop_back();
      CompiledOp op;
      switch (n->kind()) {
        case NodeKind::Const: op = CompiledOp::constant(n->value()); break;
        case NodeKind::Add: op = CompiledOp::add(slot_in(slot_of, n->first()), slot_in(slot_of, n->second())); break;
        case NodeKind::Scale: op = CompiledOp::scale(n->value(), slot_in(slot_of, n->first())); break;
        case NodeKind::Cos: op = CompiledOp::cos(n->param(), slot_in(slot_of, n->first())); break;
        case NodeKind::Sin: op = CompiledOp::sin(n->param(), slot_in(slot_of, n->first())); break;
      }
      out.tape.ops.push_back(op);
      slot_of.set(n, out.tape.ops.size() - 1);
      continue;
    }
    if (slot_of.contains(n)) {
      stack.pop_back();
      continue;
    }
    top.exit = true;  // `top` is not used after the pushes below
    const Node* a = n->first();
    const Node* b = n->second();
    if (b && !slot_of.contains(b)) stack.push_back({b, false});
    if (a && !slot_of.contains(a)) stack.push_back({a, false});
  }
  out.roots.reserve(batch.size());
  for (const SymbolicCoeff& c : batch) out.roots.push_back(c ? slot_in(slot_of, c.node()) : kZeroSlot);
  return out;
}

}  // namespace tarvex::surrogate
