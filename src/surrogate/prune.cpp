#include "surrogate/prune.h"

#include <cmath>
#include <limits>

#include "core/invariant.h"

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

/// One call's limits and the decision rule on a node reached with given accumulators.
struct Limits {
  std::optional<std::uint32_t> max_freq;
  bool magnitude_on = false;
  double log2_cutoff = 0.0;

  Outcome decide(const Node& n, std::uint32_t f, std::int32_t e) const noexcept {
    const bool freq_over = max_freq && add_freq(f, n.min_freq()) > *max_freq;
    if (magnitude_on) {
      // NaN on either side compares false: a NaN bound is never cut by magnitude.
      if (freq_over || std::log2(n.bound()) + static_cast<double>(e) < log2_cutoff) return Outcome::cut;
      return Outcome::expand;
    }
    if (freq_over) return Outcome::cut;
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

const Node* result_of(PruneScratch& s, const PruneKey& k) {
  const std::uint32_t* idx = s.memo.find(k);
  TARVEX_CHECK(idx != nullptr, "no entry found for key");
  return s.results[*idx].node();
}

void record(PruneScratch& s, const PruneKey& k, SymbolicCoeff r) {
  s.results.push_back(std::move(r));
  s.memo.set(k, static_cast<std::uint32_t>(s.results.size() - 1));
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
  if (!max_freq && !cutoff) return;
  if (n_ == nullptr) return;
  Limits lim;
  lim.max_freq = max_freq;
  lim.magnitude_on = cutoff && *cutoff > 0.0;
  lim.log2_cutoff = lim.magnitude_on ? std::log2(*cutoff) : 0.0;
  if (!max_freq && !lim.magnitude_on) return;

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
  const PruneKey root{old.node(), 0, 0};
  s.stack.push_back({root, false});
  // A child is pushed unless it is already decided, and an entry whose key was decided in the
  // meantime is skipped: on any DAG every child then finishes before its parent's exit.
  while (!s.stack.empty()) {
    const PruneScratch::Entry en = s.stack.back();
    s.stack.pop_back();
    const Node& n = *en.key.node;
    if (!en.exit) {
      if (s.memo.contains(en.key)) continue;
      switch (lim.decide(n, en.key.path_freq, en.key.path_log2)) {
        case Outcome::cut:
          record(s, en.key, {});
          break;
        case Outcome::keep:
          record(s, en.key, share(&n));
          break;
        case Outcome::expand: {
          s.stack.push_back({en.key, true});
          if (n.kind() == NodeKind::Const) break;
          const PruneKey ck = lim.child_key(n, en.key);
          if (n.kind() == NodeKind::Add) {
            const PruneKey second{n.second(), ck.path_freq, ck.path_log2};
            if (!s.memo.contains(second)) s.stack.push_back({second, false});
          }
          if (!s.memo.contains(ck)) s.stack.push_back({ck, false});
          break;
        }
      }
      continue;
    }
    const Node* ra = nullptr;
    const Node* rb = nullptr;
    if (n.kind() != NodeKind::Const) {
      const PruneKey ck = lim.child_key(n, en.key);
      ra = result_of(s, ck);
      if (n.kind() == NodeKind::Add) rb = result_of(s, PruneKey{n.second(), ck.path_freq, ck.path_log2});
    }
    record(s, en.key, rebuild(n, ra, rb));
  }
  const std::uint32_t* idx = s.memo.find(root);
  TARVEX_CHECK(idx != nullptr, "no entry found for key");
  *this = s.results[*idx];
  s.reset();
}

}  // namespace tarvex::surrogate
