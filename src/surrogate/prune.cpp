#include "surrogate/prune.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "core/invariant.h"
#include "core/runtime/cancel.h"

namespace tarvex::surrogate {

namespace {

constexpr std::uint32_t kFreqMax = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kLog2Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kLog2Max = std::numeric_limits<std::int32_t>::max();

std::uint32_t add_freq(std::uint32_t a, std::uint32_t b) noexcept { return a > kFreqMax - b ? kFreqMax : a + b; }

std::int32_t add_log2(std::int32_t a, std::int32_t b) noexcept {
  const std::int64_t s = std::int64_t{a} + std::int64_t{b};
  return s < kLog2Min ? kLog2Min : s > kLog2Max ? kLog2Max : static_cast<std::int32_t>(s);
}

enum class Outcome { cut, keep, expand };

/// One call's decision rule on a node reached with given accumulators.
struct Limits : PruneLimits {
  Outcome decide(const Node& n, std::uint32_t f, std::int32_t e) const noexcept {
    if (cuts(add_freq(f, n.min_freq()), n.bound(), e)) return Outcome::cut;
    if (magnitude_on) return Outcome::expand;
    return add_freq(f, n.max_freq()) <= *max_freq ? Outcome::keep : Outcome::expand;
  }

  /// Key of the child of n (visited under key k); for an Add both children share it.
  PruneKey child_key(const Node& n, const PruneKey& k) const noexcept {
    switch (n.kind()) {
      case NodeKind::Scale:
        return {n.first(), k.path_freq,
                magnitude_on ? add_log2(k.path_log2, ceil_log2_magnitude(n.value())) : k.path_log2};
      case NodeKind::Cos:
      case NodeKind::Sin:
        return {n.first(), max_freq ? add_freq(k.path_freq, 1) : 0u, k.path_log2};
      default:
        return {n.first(), k.path_freq, k.path_log2};
    }
  }
};

/// A node with a single handle has a single parent edge, so each visit of its parent reaches it
/// once and its result needs no memo. Decided once per edge and carried in the entries: other
/// threads may take references meanwhile, but a count of 1 is only seen when no other edge exists.
bool unique(const Node* n) noexcept { return n->use_count() == 1; }

/// The result of a finished child visit: held as a handle so that it stays alive.
SymbolicCoeff child_result(PruneScratch& s, const PruneKey& k, bool is_unique) {
  if (is_unique) {
    TARVEX_CHECK(!s.pending.empty(), "no entry found for key");
    SymbolicCoeff r = std::move(s.pending.back());
    s.pending.pop_back();
    return r;
  }
  const std::uint32_t* idx = s.memo.find(k);
  TARVEX_CHECK(idx != nullptr, "no entry found for key");
  return s.results[*idx];
}

void record(PruneScratch& s, const PruneScratch::Entry& e, SymbolicCoeff r) {
  if (e.is_unique) {
    s.pending.push_back(std::move(r));
    return;
  }
  s.results.push_back(std::move(r));
  s.memo.set(e.key, static_cast<std::uint32_t>(s.results.size() - 1));
}

/// The result of an expanded node from its children's results.
SymbolicCoeff rebuild(const Node& n, const Node* ra, const Node* rb) {
  using S = SymbolicCoeff;
  switch (n.kind()) {
    case NodeKind::Const:
      return S::share(&n);
    case NodeKind::Add:
      if (ra == nullptr) return S::share(rb);
      if (rb == nullptr) return S::share(ra);
      if (ra == n.first() && rb == n.second()) return S::share(&n);
      // Pruning keeps or drops whole monomials, so the operands stay disjoint.
      if (n.disjoint()) return S::add_disjoint(S::share(ra), S::share(rb));
      return S::add(S::share(ra), S::share(rb));
    case NodeKind::Scale:
      if (ra == nullptr) return {};
      if (ra == n.first()) return S::share(&n);
      return S::scale(n.value(), S::share(ra));
    case NodeKind::Cos:
    case NodeKind::Sin:
      if (ra == nullptr) return {};
      if (ra == n.first()) return S::share(&n);
      return n.kind() == NodeKind::Cos ? S::cos(n.param(), S::share(ra)) : S::sin(n.param(), S::share(ra));
  }
  return {};
}

}  // namespace

std::uint16_t next_prune_tag() noexcept {
  static std::atomic<std::uint16_t> last{0};
  std::uint16_t t = last.fetch_add(1, std::memory_order_relaxed);
  t = static_cast<std::uint16_t>(t + 1);
  return t != 0 ? t : next_prune_tag();
}

std::int32_t ceil_log2_magnitude(double f) noexcept {
  const double l = std::ceil(std::log2(std::fabs(f)));
  if (std::isnan(l)) return 0;
  if (l <= static_cast<double>(kLog2Min)) return kLog2Min;
  if (l >= static_cast<double>(kLog2Max)) return kLog2Max;
  return static_cast<std::int32_t>(l);
}

void SymbolicCoeff::prune(std::optional<std::uint32_t> max_freq, std::optional<double> cutoff) {
  if (!max_freq && !cutoff) return;
  PruneScratch scratch;
  prune(max_freq, cutoff, scratch);
}

void SymbolicCoeff::prune(std::optional<std::uint32_t> max_freq, std::optional<double> cutoff, PruneScratch& s) {
  s.settled = true;
  if (!max_freq && !cutoff) return;
  if (n_ == nullptr) return;
  const Limits lim{PruneLimits::of(max_freq, cutoff)};
  if (!lim.active()) return;

  // The root alone decides most coefficients: no table is touched then.
  switch (lim.decide(*n_, 0, 0)) {
    case Outcome::cut:
      *this = SymbolicCoeff();
      return;
    case Outcome::keep:
      return;
    case Outcome::expand:
      break;
  }

  const SymbolicCoeff old = take();
  s.reset();
  s.settled = true;
  const PruneKey root{old.node(), 0, 0};
  const bool root_unique = unique(root.node);
  s.stack.push_back({root, false, root_unique, false, false});
  // A safe point every few thousand visits (one coefficient can be a graph of millions of
  // nodes); a stop gives the coefficient back as it was.
  try {
    // A shared child is pushed unless it is already decided, and an entry whose key was decided
    // in the meantime is skipped: on any DAG every child then finishes before its parent's exit.
    std::uint64_t visits = 0;
    while (!s.stack.empty()) {
      runtime::checkpoint_every(++visits);
      const PruneScratch::Entry en = s.stack.back();
      s.stack.pop_back();
      const Node& n = *en.key.node;
      if (!en.exit) {
        if (!en.is_unique && s.memo.contains(en.key)) continue;
        switch (lim.decide(n, en.key.path_freq, en.key.path_log2)) {
          case Outcome::cut:
            record(s, en, {});
            break;
          case Outcome::keep:
            record(s, en, share(&n));
            break;
          case Outcome::expand: {
            if (n.kind() == NodeKind::Const) {
              record(s, en, share(&n));
              break;
            }
            if (lim.magnitude_on && n.kind() == NodeKind::Scale && std::fabs(n.value()) != 1.0) s.settled = false;
            const PruneKey ck = lim.child_key(n, en.key);
            PruneScratch::Entry ex = en;
            ex.exit = true;
            ex.unique_a = unique(n.first());
            ex.unique_b = n.kind() == NodeKind::Add && unique(n.second());
            s.stack.push_back(ex);
            if (n.kind() == NodeKind::Add) {
              const PruneKey second{n.second(), ck.path_freq, ck.path_log2};
              if (ex.unique_b || !s.memo.contains(second)) s.stack.push_back({second, false, ex.unique_b, false, false});
            }
            if (ex.unique_a || !s.memo.contains(ck)) s.stack.push_back({ck, false, ex.unique_a, false, false});
            break;
          }
        }
        continue;
      }
      const PruneKey ck = lim.child_key(n, en.key);
      // The second child finished last: a unique one is on top of the pending results.
      SymbolicCoeff rb;
      if (n.kind() == NodeKind::Add) rb = child_result(s, PruneKey{n.second(), ck.path_freq, ck.path_log2}, en.unique_b);
      const SymbolicCoeff ra = child_result(s, ck, en.unique_a);
      record(s, en, rebuild(n, ra.node(), rb.node()));
    }
  } catch (const runtime::Cancelled&) {
    *this = old;
    throw;
  }
  if (root_unique) {
    TARVEX_CHECK(s.pending.size() == 1, "no entry found for key");
    *this = std::move(s.pending.back());
  } else {
    const std::uint32_t* idx = s.memo.find(root);
    TARVEX_CHECK(idx != nullptr, "no entry found for key");
    *this = s.results[*idx];
  }
  s.reset();
}

}  // namespace tarvex::surrogate
