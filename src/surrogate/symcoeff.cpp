#include "surrogate/symcoeff.h"

#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "core/invariant.h"

namespace tarvex::surrogate {

namespace {

constexpr std::uint32_t kFreqMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t plus_one(std::uint32_t f) noexcept { return f == kFreqMax ? f : f + 1; }

/// The larger bound; a NaN on one side loses to the other side's number.
double larger_bound(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

/// Free node memory kept by one thread for its next nodes while builds run on it: a flush frees
/// old graphs and builds new ones of about the same size on the same worker, so most nodes never
/// reach the allocator. The addresses sit in an array, so taking one reads no cold node memory.
/// Trivially destructible, so it can be used until the thread's storage goes; CacheDrain empties
/// it at thread exit and closes it.
struct NodeCache {
  void** free = nullptr;
  std::uint32_t size = 0;
  /// Builds running on this thread (see NodeCacheScope); nothing is kept while 0.
  std::uint32_t users = 0;
  bool drain_registered = false;
  bool closed = false;
};

/// At most this many free nodes (72 bytes each) stay with a thread; more go back to the allocator.
#if defined(__SANITIZE_ADDRESS__)
/// Under AddressSanitizer every node goes back to the allocator, which then sees any use after free.
constexpr std::uint32_t kCachedNodesMax = 0;
#else
constexpr std::uint32_t kCachedNodesMax = 1u << 18;
#endif

thread_local NodeCache t_node_cache;

void drain(NodeCache& c) noexcept {
  for (std::uint32_t i = 0; i < c.size; ++i) ::operator delete(c.free[i], sizeof(Node));
  c.size = 0;
  ::operator delete(std::exchange(c.free, nullptr));
}

struct CacheDrain {
  ~CacheDrain() {
    t_node_cache.closed = true;
    drain(t_node_cache);
  }
};

thread_local CacheDrain t_cache_drain;

}  // namespace

void NodeCacheScope::enter() noexcept { ++t_node_cache.users; }

void NodeCacheScope::leave() noexcept {
  NodeCache& c = t_node_cache;
  if (c.users > 0 && --c.users == 0) drain(c);
}

Node* SymbolicCoeff::make_node(NodeKind kind) {
  NodeCache& c = t_node_cache;
  void* mem = c.size > 0 ? c.free[--c.size] : ::operator new(sizeof(Node));
  Node* n = ::new (mem) Node();
  n->kind_ = kind;
  n->bound_ = 0.0;
  return n;
}

void SymbolicCoeff::free_node(Node* n) noexcept {
  static_assert(std::is_trivially_destructible_v<Node>, "a cached node's memory is reused without a destructor");
  NodeCache& c = t_node_cache;
  if (c.users == 0 || c.closed || c.size >= kCachedNodesMax) {
    ::operator delete(static_cast<void*>(n), sizeof(Node));
    return;
  }
  if (c.free == nullptr) {
    c.free = static_cast<void**>(::operator new(sizeof(void*) * kCachedNodesMax, std::nothrow));
    if (c.free == nullptr) {
      ::operator delete(static_cast<void*>(n), sizeof(Node));
      return;
    }
    if (!c.drain_registered) {
      c.drain_registered = true;
      (void)&t_cache_drain;  // constructs the drain on this thread, so it runs at thread exit
    }
  }
  c.free[c.size++] = n;
}

void SymbolicCoeff::destroy(Node* n) noexcept {
  // drop_last synchronised with every other handle's release (an acquire load rather than a
  // fence, which ThreadSanitizer cannot follow), so every use of a dying node happens before it
  // is freed.
  n->dead_next_ = nullptr;
  Node* dead = n;
  while (dead != nullptr) {
    Node* x = dead;
    dead = x->dead_next_;
    for (Node* c : {x->a_, x->b_}) {
      if (c != nullptr && drop_last(c)) {
        c->dead_next_ = dead;
        dead = c;
      }
    }
    free_node(x);
  }
}

SymbolicCoeff SymbolicCoeff::constant(double c) {
  Node* n = make_node(NodeKind::Const);
  n->value_ = c;
  n->bound_ = std::fabs(c);
  return SymbolicCoeff(n);
}

SymbolicCoeff SymbolicCoeff::add(SymbolicCoeff a, SymbolicCoeff b) {
  TARVEX_CHECK(a.n_ != nullptr && b.n_ != nullptr, "symbolic Add built over an empty coefficient");
  Node* n = make_node(NodeKind::Add);
  const Node& x = *a.n_;
  const Node& y = *b.n_;
  n->set_monomials(saturating_add(x.n_monomials(), y.n_monomials()));
  n->bound_ = larger_bound(x.bound_, y.bound_);
  n->min_freq_ = std::min(x.min_freq_, y.min_freq_);
  n->max_freq_ = std::max(x.max_freq_, y.max_freq_);
  n->a_ = std::exchange(a.n_, nullptr);
  n->b_ = std::exchange(b.n_, nullptr);
  return SymbolicCoeff(n);
}

SymbolicCoeff SymbolicCoeff::add_disjoint(SymbolicCoeff a, SymbolicCoeff b) {
  SymbolicCoeff s = add(std::move(a), std::move(b));
  s.n_->flags_ |= Node::kDisjoint;
  return s;
}

SymbolicCoeff SymbolicCoeff::canonical(SymbolicCoeff root) noexcept {
  if (root.n_ != nullptr) root.n_->flags_ |= Node::kCanonical;
  return root;
}

SymbolicCoeff SymbolicCoeff::scale(double f, SymbolicCoeff x) {
  TARVEX_CHECK(x.n_ != nullptr, "symbolic Scale built over an empty coefficient");
  Node* n = make_node(NodeKind::Scale);
  const Node& c = *x.n_;
  n->value_ = f;
  n->set_monomials(c.n_monomials());
  n->bound_ = std::fabs(f) * c.bound_;
  n->min_freq_ = c.min_freq_;
  n->max_freq_ = c.max_freq_;
  n->a_ = std::exchange(x.n_, nullptr);
  return SymbolicCoeff(n);
}

SymbolicCoeff SymbolicCoeff::trig(NodeKind kind, std::uint32_t p, SymbolicCoeff x) {
  TARVEX_CHECK(x.n_ != nullptr, kind == NodeKind::Cos ? "symbolic Cos built over an empty coefficient"
                                                      : "symbolic Sin built over an empty coefficient");
  Node* n = make_node(kind);
  const Node& c = *x.n_;
  n->param_ = p;
  n->set_monomials(c.n_monomials());
  n->bound_ = c.bound_;
  n->min_freq_ = plus_one(c.min_freq_);
  n->max_freq_ = plus_one(c.max_freq_);
  n->a_ = std::exchange(x.n_, nullptr);
  return SymbolicCoeff(n);
}

SymbolicCoeff SymbolicCoeff::cos(std::uint32_t p, SymbolicCoeff x) { return trig(NodeKind::Cos, p, std::move(x)); }

SymbolicCoeff SymbolicCoeff::sin(std::uint32_t p, SymbolicCoeff x) { return trig(NodeKind::Sin, p, std::move(x)); }

void SymbolicCoeff::add_assign(SymbolicCoeff added) {
  if (!added.n_) return;
  if (!n_) {
    n_ = std::exchange(added.n_, nullptr);
    return;
  }
  *this = add(take(), std::move(added));
}

SymbolicCoeff SymbolicCoeff::apply_rotation(SymbolicCoeff& coeff, const GateParam& param, algebra::Phase phase) {
  if (!coeff) return {};
  // Both branches are built before the coefficient changes, so a failed allocation leaves it as it was.
  if (param.is_symbolic()) {
    SymbolicCoeff s = sin(param.index, coeff);
    SymbolicCoeff c = cos(param.index, coeff);
    const double f = -phase.im;
    if (f != 1.0) s = scale(f, std::move(s));
    coeff = std::move(c);
    return s;
  }
  const double s = std::sin(param.angle);
  const double c = std::cos(param.angle);
  SymbolicCoeff branch = scale(-phase.im * s, coeff);
  SymbolicCoeff kept = scale(c, coeff);
  coeff = std::move(kept);
  return branch;
}

}  // namespace tarvex::surrogate
