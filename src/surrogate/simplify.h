#pragma once
/// Simplification: coefficients expanded into monomials, like monomials (identical products of
/// cosines and sines) merged, zero monomials dropped, and each coefficient rebuilt as a balanced
/// tree of Add nodes over one chain per monomial. No trigonometric identity is applied.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "surrogate/prune.h"
#include "surrogate/symcoeff.h"

namespace tarvex::surrogate {

/// The exponents of one parameter in a monomial's trigonometric part.
struct Factor {
  std::uint32_t param = 0;
  std::uint32_t cos_exp = 0;
  std::uint32_t sin_exp = 0;
  friend bool operator==(const Factor&, const Factor&) = default;
};

/// A list of monomials with pairwise distinct factor runs (when built by merging). A run is the
/// ascending list of factors of one monomial; the empty run is the constant monomial.
/// Stored as flat arrays, so a list of many monomials is three allocations.
class MonomialList {
 public:
  MonomialList() = default;

  std::size_t size() const noexcept { return coeffs_.size(); }
  double coeff(std::size_t i) const noexcept { return coeffs_[i]; }
  std::span<const Factor> run(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {factors_.data() + begin, ends_[i] - begin};
  }

  /// Appends a monomial (the run must be ascending in parameter index).
  void push(std::span<const Factor> run, double c);
  /// Every coefficient times f.
  void scale(double f) noexcept;
  /// One more factor cos θ_p (which = 0) or sin θ_p (which = 1) on every monomial.
  void increment(std::uint32_t p, int which);
  /// a's monomials then b's, merged in first-occurrence order: each distinct run enters with
  /// 0.0 and every monomial adds its coefficient (new = coefficient + entry).
  static MonomialList merged(MonomialList a, const MonomialList& b);
  /// What merged gives when no run of b occurs in a: a's monomials then b's, each coefficient
  /// plus 0.0.
  static MonomialList concatenated(MonomialList a, const MonomialList& b);

 private:
  std::vector<double> coeffs_;
  /// End of each monomial's run in factors_ (the next one begins there).
  std::vector<std::size_t> ends_;
  std::vector<Factor> factors_;
};

/// Hash of a run: its length, then every factor in order.
std::uint64_t run_hash(std::span<const Factor> run) noexcept;

/// The canonical graph of a list: one chain per non-zero monomial (Const, then for each
/// parameter in ascending order its Cos factors, then its Sin factors), paired level by level
/// into disjoint Add nodes, the root marked canonical; empty when every coefficient is ±0.0.
SymbolicCoeff rebuild_balanced(const MonomialList& list);

/// The pruning that follows a simplification: a rebuilt root that it would leave whole is tagged
/// as pruned (Node::pruned_under) at once, so the pruning passes it by.
struct SettleCheck {
  PruneLimits limits;
  std::uint16_t tag = 0;
};

/// Whether pruning the canonical graph of `list` under `limits` leaves it whole. Only Add nodes
/// lie above each chain, so each chain is decided by its own factor count and coefficient, and
/// an Add is cut only when a chain below it is.
bool prunes_nothing(const MonomialList& list, const PruneLimits& limits) noexcept;

/// Rewrites a run of coefficients in canonical form, in place. Each node reachable from the batch
/// is expanded once; coefficients of the batch that share a root get one rebuilt root. A canonical
/// root that only its own slot holds is kept as it is.
void simplify_batch(std::span<SymbolicCoeff> coeffs, const SettleCheck* settle = nullptr);

}  // namespace tarvex::surrogate
