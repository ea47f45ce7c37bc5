#include "surrogate/simplify.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/invariant.h"
#include "core/runtime/cancel.h"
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
  ends_.push_back(factors_.size());
  coeffs_.push_back(c);
}

void MonomialList::scale(double f) noexcept {
  for (double& c : coeffs_) c = c * f;
}

void MonomialList::increment(std::uint32_t p, int which) {
  const std::size_t n = size();
  std::size_t missing = 0;
  for (std::size_t i = 0; i < n; ++i) missing += find_param(run(i), p) == run(i).size() ? 1 : 0;
  const auto bump_factor = [which](Factor& f) {
    if (which == 0)
      f.cos_exp = bump(f.cos_exp);
    else
      f.sin_exp = bump(f.sin_exp);
  };
  if (missing == 0) {
    for (std::size_t i = 0; i < n; ++i) bump_factor(factors_[(i == 0 ? 0 : ends_[i - 1]) + find_param(run(i), p)]);
    return;
  }
  // Runs that lack p get a new factor: the array grows in place and is rewritten from the back,
  // so every write lands at or after the element it replaces.
  const std::size_t old_size = factors_.size();
  factors_.resize(old_size + missing);
  std::size_t w = factors_.size();
  std::size_t shift = missing;
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    const std::size_t end = ends_[i];
    ends_[i] = end + shift;
    std::size_t r = end;
    while (r > begin && factors_[r - 1].param > p) factors_[--w] = factors_[--r];
    if (r > begin && factors_[r - 1].param == p) {
      factors_[--w] = factors_[--r];
      bump_factor(factors_[w]);
    } else {
      factors_[--w] = Factor{p, which == 0 ? 1u : 0u, which == 0 ? 0u : 1u};
      --shift;
    }
    while (r > begin) factors_[--w] = factors_[--r];
  }
}

std::uint64_t run_hash(std::span<const Factor> run) noexcept {
  std::uint64_t h = mix64(run.size());
  for (const Factor& f : run) {
    h = mix64(h ^ f.param);
    h = mix64(h ^ ((std::uint64_t{f.cos_exp} << 32) | f.sin_exp));
  }
  return h;
}

MonomialList MonomialList::concatenated(MonomialList a, const MonomialList& b) {
  a.coeffs_.reserve(a.coeffs_.size() + b.coeffs_.size());
  a.ends_.reserve(a.ends_.size() + b.ends_.size());
  const std::size_t shift = a.factors_.size();
  a.factors_.insert(a.factors_.end(), b.factors_.begin(), b.factors_.end());
  for (const std::size_t e : b.ends_) a.ends_.push_back(e + shift);
  a.coeffs_.insert(a.coeffs_.end(), b.coeffs_.begin(), b.coeffs_.end());
  // Every entry is new to the merge it replaces, which stores coefficient + 0.0.
  for (double& c : a.coeffs_) c = c + 0.0;
  return a;
}

MonomialList MonomialList::merged(MonomialList a, const MonomialList& b) {
  const std::size_t total = a.size() + b.size();
  MonomialList out;
  out.coeffs_.reserve(total);
  out.ends_.reserve(total);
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
    runtime::checkpoint_every(i);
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
    for (std::size_t i = 0; i + 1 < m; i += 2) {
      runtime::checkpoint_every(i);
      level[k++] = SymbolicCoeff::add_disjoint(std::move(level[i]), std::move(level[i + 1]));
    }
    if (m % 2 == 1) level[k++] = std::move(level[m - 1]);
    level.resize(k);
  }
  return SymbolicCoeff::canonical(std::move(level.front()));
}

bool prunes_nothing(const MonomialList& list, const PruneLimits& limits) noexcept {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const double c = list.coeff(i);
    if (c == 0.0) continue;  // not rebuilt
    // The chain's Cos and Sin nodes, counted as the nodes count them (saturating).
    std::uint32_t n = 0;
    for (const Factor& f : list.run(i)) {
      n = n > kExpMax - f.cos_exp ? kExpMax : n + f.cos_exp;
      n = n > kExpMax - f.sin_exp ? kExpMax : n + f.sin_exp;
    }
    if (limits.cuts(n, std::fabs(c), 0)) return false;
  }
  return true;
}

// ---- batch ----

namespace {

constexpr std::uint32_t kNoList = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kNotRoot = std::numeric_limits<std::size_t>::max();

/// Units of work (nodes visited, monomials handled) between two safe points of a batch.
constexpr std::uint64_t kCheckWork = 1u << 14;

/// Per shared node of the batch: references within the batch still to be consumed, and its list.
struct NodeInfo {
  std::uint32_t uses = 0;
  std::uint32_t list = kNoList;
  enum : std::uint8_t { fresh, done, consumed } state = fresh;
};

/// A node with a single handle has a single parent edge (or is a root held once): it is reached
/// once, and its list goes straight to that parent. Only shared nodes are counted and kept in the
/// table. The decision is taken once per edge and carried, since other threads may take or drop
/// references meanwhile; a count of 1 can only be seen when no other edge to the node exists.
bool unique(const Node* n) noexcept { return n->use_count() == 1; }

class Batch {
 public:
  explicit Batch(const SettleCheck* settle) noexcept : settle_(settle) {}

  void run(std::span<SymbolicCoeff> coeffs) {
    mark_kept(coeffs);
    count_uses(coeffs);
    expand_all(coeffs);
    rebuild(coeffs);
  }

 private:
  NodeInfo* find(const Node* n) {
    const std::uint32_t* idx = index_.find(n);
    return idx ? &infos_[*idx] : nullptr;
  }

  /// A canonical root held by its slot alone would be rebuilt as the same graph: it stays, and no
  /// pass looks at it (no other node of the batch can reach it). A shared one is rebuilt, since
  /// slots in other batches get their own copies.
  void mark_kept(std::span<SymbolicCoeff> coeffs) {
    kept_.assign(coeffs.size(), false);
    for (std::size_t i = 0; i < coeffs.size(); ++i) {
      checks_.add(1);
      const Node* r = coeffs[i].node();
      kept_[i] = r != nullptr && r->canonical() && unique(r);
    }
  }

  /// Every shared node reachable from the batch, counted once per root slot or parent edge.
  void count_uses(std::span<SymbolicCoeff> coeffs) {
    std::vector<const Node*> stack;
    const auto use = [&](const Node* n) {
      if (unique(n)) {
        stack.push_back(n);
        return;
      }
      const auto [idx, inserted] = index_.try_emplace(n, static_cast<std::uint32_t>(infos_.size()));
      if (inserted) {
        infos_.emplace_back();
        stack.push_back(n);
      }
      NodeInfo& i = infos_[*idx];
      if (i.uses < std::numeric_limits<std::uint32_t>::max()) ++i.uses;
    };
    for (std::size_t i = 0; i < coeffs.size(); ++i) {
      checks_.add(1);
      if (coeffs[i] && !kept_[i]) use(coeffs[i].node());
    }
    while (!stack.empty()) {
      checks_.add(1);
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

  /// A shared child's list for its parent: moved out on the child's last use, copied before.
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

  /// A child's list: a unique child's is the top of the list stack.
  MonomialList child_list(const Node* child, bool is_unique) {
    if (!is_unique) return take_or_clone(child);
    TARVEX_CHECK(!pending_.empty(), "no entry found for key");
    MonomialList l = std::move(pending_.back());
    pending_.pop_back();
    return l;
  }

  MonomialList expand_node(const Node& n, bool unique_a, bool unique_b) {
    switch (n.kind()) {
      case NodeKind::Const: {
        MonomialList l;
        l.push({}, n.value());
        return l;
      }
      case NodeKind::Scale: {
        MonomialList l = child_list(n.first(), unique_a);
        l.scale(n.value());
        return l;
      }
      case NodeKind::Cos:
      case NodeKind::Sin: {
        MonomialList l = child_list(n.first(), unique_a);
        l.increment(n.param(), n.kind() == NodeKind::Cos ? 0 : 1);
        return l;
      }
      case NodeKind::Add: {
        // The second child finished last: a unique one is on top of the list stack.
        MonomialList b = unique_b ? child_list(n.second(), true) : MonomialList();
        MonomialList a = child_list(n.first(), unique_a);
        if (!unique_b) b = take_or_clone(n.second());
        if (n.disjoint()) return MonomialList::concatenated(std::move(a), b);
        return MonomialList::merged(std::move(a), b);
      }
    }
    return {};
  }

  /// Post-order expansion. A shared child is pushed while it has no list yet and an entry found
  /// done is skipped, so every child is complete before its parent's exit on any DAG.
  void expand_all(std::span<SymbolicCoeff> coeffs) {
    struct Entry {
      const Node* n;
      std::size_t root;  // batch index of a unique root, else kNotRoot
      bool exit, is_unique, unique_a, unique_b;
    };
    std::vector<Entry> stack;
    const auto push_child = [&](const Node* c, bool is_unique) {
      if (is_unique || find(c)->state == NodeInfo::fresh) stack.push_back({c, kNotRoot, false, is_unique, false, false});
    };
    root_lists_.resize(coeffs.size());
    for (std::size_t i = 0; i < coeffs.size(); ++i) {
      checks_.add(1);
      const Node* r = coeffs[i].node();
      if (r == nullptr || kept_[i]) continue;
      // A root reached through its slot alone is unique; the count pass saw it the same way.
      if (find(r) == nullptr)
        stack.push_back({r, i, false, true, false, false});
      else
        push_child(r, false);
    }
    while (!stack.empty()) {
      Entry& top = stack.back();
      if (top.exit) {
        const Entry e = top;
        stack.pop_back();
        MonomialList l = expand_node(*e.n, e.unique_a, e.unique_b);
        // A node's cost is the length of the list it made.
        checks_.add(1 + l.size());
        if (e.root != kNotRoot) {
          root_lists_[e.root] = std::move(l);
        } else if (e.is_unique) {
          pending_.push_back(std::move(l));
        } else {
          NodeInfo* i = find(e.n);
          i->list = store(std::move(l));
          i->state = NodeInfo::done;
        }
        continue;
      }
      checks_.add(1);
      if (!top.is_unique && find(top.n)->state != NodeInfo::fresh) {
        stack.pop_back();
        continue;
      }
      const Node* a = top.n->first();
      const Node* b = top.n->second();
      // Whether each child is unique was decided by the count pass: it has a table entry or not.
      top.exit = true;
      top.unique_a = a != nullptr && find(a) == nullptr;
      top.unique_b = b != nullptr && find(b) == nullptr;
      const bool ua = top.unique_a, ub = top.unique_b;  // `top` dies with the pushes below
      if (b) push_child(b, ub);
      if (a) push_child(a, ua);
    }
  }

  SymbolicCoeff rebuilt(const MonomialList& list) const {
    SymbolicCoeff root = rebuild_balanced(list);
    if (settle_ != nullptr && root && prunes_nothing(list, settle_->limits)) root.node()->set_pruned_under(settle_->tag);
    return root;
  }

  void rebuild(std::span<SymbolicCoeff> coeffs) {
    IdentityTable<const Node*, std::uint32_t, AddressHash> done;
    std::vector<SymbolicCoeff> results;
    for (std::size_t k = 0; k < coeffs.size(); ++k) {
      checks_.add(1);
      SymbolicCoeff& c = coeffs[k];
      if (!c || kept_[k]) continue;
      const Node* root = c.node();
      NodeInfo* i = find(root);
      if (i == nullptr) {
        checks_.add(root_lists_[k].size());
        c = rebuilt(root_lists_[k]);
        root_lists_[k] = MonomialList();
        continue;
      }
      if (const std::uint32_t* r = done.find(root)) {
        c = results[*r];
        continue;
      }
      TARVEX_CHECK(i->state == NodeInfo::done, "no entry found for key");
      checks_.add(lists_[i->list].size());
      SymbolicCoeff fresh = rebuilt(lists_[i->list]);
      lists_[i->list] = MonomialList();
      done.set(root, static_cast<std::uint32_t>(results.size()));
      results.push_back(fresh);
      // Releases the old root; the tables only ever look up roots still held by the batch.
      c = std::move(fresh);
    }
  }

  const SettleCheck* settle_;
  IdentityTable<const Node*, std::uint32_t, AddressHash> index_;
  std::vector<NodeInfo> infos_;
  std::vector<MonomialList> lists_;
  std::vector<std::uint32_t> free_;
  /// Lists of finished unique nodes, waiting for their parent's exit.
  std::vector<MonomialList> pending_;
  /// Lists of unique roots, by batch index.
  std::vector<MonomialList> root_lists_;
  /// Roots that stay as they are, by batch index.
  std::vector<bool> kept_;
  /// Safe points by work done: one node can stand for a list of any length. A stop leaves each
  /// coefficient of the batch either as it was or rebuilt.
  runtime::WorkCheck<kCheckWork> checks_;
};

}  // namespace

void simplify_batch(std::span<SymbolicCoeff> coeffs, const SettleCheck* settle) {
  Batch b(settle);
  b.run(coeffs);
}

}  // namespace tarvex::surrogate
