#include "surrogate/symcoeff.h"

#include <cmath>
#include <limits>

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

}  // namespace

Node* SymbolicCoeff::make_node(NodeKind kind) {
  Node* n = new Node();
  n->kind_ = kind;
  n->bound_ = 0.0;
  return n;
}

void SymbolicCoeff::destroy(Node* n) noexcept {
  // An acquire load of the count that just reached zero synchronises with the release decrements
  // of every other handle (they form one release sequence), so every use of the node happens
  // before it is freed. A load rather than a fence, which ThreadSanitizer cannot follow.
  (void)n->refs_.load(std::memory_order_acquire);
  n->dead_next_ = nullptr;
  Node* dead = n;
  while (dead != nullptr) {
    Node* x = dead;
    dead = x->dead_next_;
    for (Node* c : {x->a_, x->b_}) {
      if (c != nullptr && c->refs_.fetch_sub(1, std::memory_order_release) == 1) {
        (void)c->refs_.load(std::memory_order_acquire);
        c->dead_next_ = dead;
        dead = c;
      }
    }
    delete x;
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
