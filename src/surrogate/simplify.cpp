#include "surrogate/simplify.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "core/invariant.h"
#include "surrogate/identity_table.h"

namespace tarvex::surrogate {

namespace {

constexpr std::uint32_t kExpMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t bump(std::uint32_t e) noexcept { return e == kExpMax ? e : e + 1; }

/// Position of p in an ascending run, or the run's length when absent.
std::size_t find_param(std::span<const Factor> run, std::uint32_t p) noexcept {
  const auto it = std::lower_bound(run.begin(), run.end(), p, [](const Factor& f, std::uint32_t q) { return f.param < q; });
  return it != run.end() && it->param == p ? static_cast<std::size_t>(it - run.begin()) : run.size();
}

}  // namespace

// ---- monomial lists ----

void MonomialList::push(std::span<const Factor> run, double c) {
  factors_.insert(factors_.end(), run.begin(), run.end());
  starts_.push_back(factors_.size());
  coeffs_.push_back(c);
}

void MonomialList::scale(double f) noexcept {
  for (double& c : coeffs_) c = c * f;
}

void MonomialList::increment(std::uint32_t p, int which) {
  const std::size_t n = size();
  bool all_have = true;
  for (std::size_t i = 0; i < n && all_have; ++i) all_have = find_param(run(i), p) < run(i).size();
  if (all_have) {
    for (std::size_t i = 0; i < n; ++i) {
      Factor& f = factors_[starts_[i] + find_param(run(i), p)];
      if (which == 0)
        f.cos_exp = bump(f.cos_exp);
      else
        f.sin_exp = bump(f.sin_exp);
    }
    return;
  }
  std::vector<Factor> out;
  out.reserve(factors_.size() + n);
  std::vector<std::size_t> starts;
  starts.reserve(n + 1);
  starts.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const Factor> r = run(i);
    const auto at = std::lower_bound(r.begin(), r.end(), p, [](const Factor& f, std::uint32_t q) { return f.param < q; });
    out.insert(out.end(), r.begin(), at);
    if (at != r.end() && at->param == p) {
      Factor f = *at;
      if (which == 0)
        f.cos_exp = bump(f.cos_exp);
      else
        f.sin_exp = bump(f.sin_exp);
      out.push_back(f);
      out.insert(out.end(), at + 1, r.end());
    } else {
      out.push_back(Factor{p, which == 0 ? 1u : 0u, which == 0 ? 0u : 1u});
      out.insert(out.end(), at, r.end());
    }
    starts.push_back(out.size());
  }
  factors_ = std::move(out);
  starts_ = std::move(starts);
}

std::uint64_t run_hash(std::span<const Factor> run) noexcept {
  std::uint64_t h = mix64(run.size());
  for (const Factor& f : run) {
    h = mix64(h ^ f.param);
    h = mix64(h ^ ((std::uint64_t{f.cos_exp} << 32) | f.sin_exp));
  }
  return h;
}

MonomialList MonomialList::merged(MonomialList a, const MonomialList& b) {
  const std::size_t total = a.size() + b.size();
  MonomialList out;
  out.coeffs_.reserve(total);
  out.starts_.reserve(total + 1);
  out.factors_.reserve(a.factors_.size() + b.factors_.size());
  // Open addressing over indexes into `out` (+1; 0 is empty), sized for the combined length.
  const std::size_t cap = std::bit_ceil(std::max<std::size_t>(2 * total, 8));
  std::vector<std::size_t> slots(cap, 0);
  std::vector<std::uint64_t> hashes;
  hashes.reserve(total);
  const auto absorb = [&](std::span<const Factor> r, double c) {
    const std::uint64_t h = run_hash(r);
    for (std::size_t i = static_cast<std::size_t>(h) & (cap - 1);; i = (i + 1) & (cap - 1)) {
      if (slots[i] == 0) {
        out.push(r, c + 0.0);
        hashes.push_back(h);
        slots[i] = out.size();
        return;
      }
      const std::size_t j = slots[i] - 1;
      if (hashes[j] == h && std::ranges::equal(out.run(j), r)) {
        out.coeffs_[j] = c + out.coeffs_[j];
        return;
      }
    }
  };
  for (std::size_t i = 0; i < a.size(); ++i) absorb(a.run(i), a.coeff(i));
  for (std::size_t i = 0; i < b.size(); ++i) absorb(b.run(i), b.coeff(i));
  return out;
}

SymbolicCoeff rebuild_balanced(const MonomialList& list) {
  std::vector<SymbolicCoeff> level;
  level.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const double c = list.coeff(i);
    if (c == 0.0) continue;  // +0.0 and -0.0; NaN stays
    SymbolicCoeff node = SymbolicCoeff::constant(c);
    for (const Factor& f : list.run(i)) {
      for (std::uint32_t k = 0; k < f.cos_exp; ++k) node = SymbolicCoeff::cos(f.param, std::move(node));
      for (std::uint32_t k = 0; k < f.sin_exp; ++k) node = SymbolicCoeff::sin(f.param, std::move(node));
    }
    level.push_back(std::move(node));
  }
  if (level.empty()) return {};
  while (level.size() > 1) {
    const std::size_t m = level.size();
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < m; i += 2) level[k++] = SymbolicCoeff::add(std::move(level[i]), std::move(level[i + 1]));
    if (m % 2 == 1) level[k++] = std::move(level[m - 1]);
    level.resize(k);
  }
  return std::move(level.front());
}

// ---- batch ----

namespace {

constexpr std::uint32_t kNoList = std::numeric_limits<std::uint32_t>::max();

/// Per node of the batch: references within the batch still to be consumed, and its list.
struct NodeInfo {
  std::uint32_t uses = 0;
  std::uint32_t list = kNoList;
  enum : std::uint8_t { fresh, done, consumed } state = fresh;
};

class Batch {
 public:
  void run(std::span<SymbolicCoeff> coeffs) {
    count_uses(coeffs);
    expand_all(coeffs);
    rebuild(coeffs);
  }

 private:
  NodeInfo& info(const Node* n) {
    const auto [idx, inserted] = index_.try_emplace(n, static_cast<std::uint32_t>(infos_.size()));
    if (inserted) infos_.emplace_back();
    return infos_[*idx];
  }
  NodeInfo* find(const Node* n) {
    const std::uint32_t* idx = index_.find(n);
    return idx ? &infos_[*idx] : nullptr;
  }

  /// Every node reachable from the batch, counted once per root slot or parent edge.
  void count_uses(std::span<SymbolicCoeff> coeffs) {
    std::vector<const Node*> stack;
    const auto use = [&](const Node* n) {
      const bool fresh_node = index_.find(n) == nullptr;
      NodeInfo& i = info(n);
      if (i.uses < std::numeric_limits<std::uint32_t>::max()) ++i.uses;
      if (fresh_node) stack.push_back(n);
    };
    for (const SymbolicCoeff& c : coeffs)
      if (c) use(c.node());
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (n->first()) use(n->first());
      if (n->second()) use(n->second());
    }
  }

  std::uint32_t store(MonomialList l) {
    if (!free_.empty()) {
      const std::uint32_t k = free_.back();
      free_.pop_back();
      lists_[k] = std::move(l);
      return k;
    }
    lists_.push_back(std::move(l));
    return static_cast<std::uint32_t>(lists_.size() - 1);
  }

  /// A child's list for its parent: moved out on the child's last use, copied before.
  MonomialList take_or_clone(const Node* child) {
    NodeInfo* i = find(child);
    TARVEX_CHECK(i != nullptr, "remaining must already have an entry from pass 0");
    TARVEX_CHECK(i->uses > 0, "remaining must already have an entry from pass 0");
    if (--i->uses == 0) {
      TARVEX_CHECK(i->state == NodeInfo::done, "child must already be deduped by post-order exit ordering");
      const std::uint32_t k = std::exchange(i->list, kNoList);
      i->state = NodeInfo::consumed;
      MonomialList l = std::move(lists_[k]);
      lists_[k] = MonomialList();
      free_.push_back(k);
      return l;
    }
    TARVEX_CHECK(i->state == NodeInfo::done, "no entry found for key");
    return lists_[i->list];
  }

  MonomialList expand_node(const Node& n) {
    switch (n.kind()) {
      case NodeKind::Const: {
        MonomialList l;
        l.push({}, n.value());
        return l;
      }
      case NodeKind::Scale: {
        MonomialList l = take_or_clone(n.first());
        l.scale(n.value());
        return l;
      }
      case NodeKind::Cos:
      case NodeKind::Sin: {
        MonomialList l = take_or_clone(n.first());
        l.increment(n.param(), n.kind() == NodeKind::Cos ? 0 : 1);
        return l;
      }
      case NodeKind::Add: {
        MonomialList a = take_or_clone(n.first());
        MonomialList b = take_or_clone(n.second());
        return MonomialList::merged(std::move(a), b);
      }
    }
    return {};
  }

  /// Post-order expansion. A child is pushed while it has no list yet and an entry found done is
  /// skipped, so every child is complete before its parent's exit on any DAG.
  void expand_all(std::span<SymbolicCoeff> coeffs) {
    struct Entry {
      const Node* n;
      bool exit;
    };
    std::vector<Entry> stack;
    for (const SymbolicCoeff& c : coeffs)
      if (c && info(c.node()).state == NodeInfo::fresh) stack.push_back({c.node(), false});
    while (!stack.empty()) {
      const Entry e = stack.back();
      stack.pop_back();
      NodeInfo* i = find(e.n);
      TARVEX_CHECK(i != nullptr, "remaining must already have an entry from pass 0");
      if (e.exit) {
        // Expanding only consumes entries of the info table, so i stays valid.
        MonomialList l = expand_node(*e.n);
        i->list = store(std::move(l));
        i->state = NodeInfo::done;
        continue;
      }
      if (i->state != NodeInfo::fresh) continue;
      stack.push_back({e.n, true});
      const Node* a = e.n->first();
      const Node* b = e.n->second();
      if (b && find(b)->state == NodeInfo::fresh) stack.push_back({b, false});
      if (a && find(a)->state == NodeInfo::fresh) stack.push_back({a, false});
    }
  }

  void rebuild(std::span<SymbolicCoeff> coeffs) {
    IdentityTable<const Node*, std::uint32_t, AddressHash> done;
    std::vector<SymbolicCoeff> results;
    for (SymbolicCoeff& c : coeffs) {
      if (!c) continue;
      const Node* root = c.node();
      if (const std::uint32_t* r = done.find(root)) {
        c = results[*r];
        continue;
      }
      NodeInfo* i = find(root);
      TARVEX_CHECK(i != nullptr && i->state == NodeInfo::done, "no entry found for key");
      SymbolicCoeff fresh = rebuild_balanced(lists_[i->list]);
      lists_[i->list] = MonomialList();
      done.set(root, static_cast<std::uint32_t>(results.size()));
      results.push_back(fresh);
      // Releases the old root; the table only ever looks up roots still held by the batch.
      c = std::move(fresh);
    }
  }

  IdentityTable<const Node*, std::uint32_t, AddressHash> index_;
  std::vector<NodeInfo> infos_;
  std::vector<MonomialList> lists_;
  std::vector<std::uint32_t> free_;
};

}  // namespace

void simplify_batch(std::span<SymbolicCoeff> coeffs) {
  Batch b;
  b.run(coeffs);
}

}  // namespace tarvex::surrogate
