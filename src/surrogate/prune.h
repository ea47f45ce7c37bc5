#pragma once
/// Working tables of SymbolicCoeff::prune, reusable across calls (each call starts them empty).

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "surrogate/identity_table.h"
#include "surrogate/symcoeff.h"

namespace tarvex::surrogate {

/// A node reached with given path accumulators: Cos/Sin nodes passed and the summed ⌈log2 |f|⌉
/// of the Scale factors passed (each 0 when its kind of pruning is off).
struct PruneKey {
  const Node* node = nullptr;
  std::uint32_t path_freq = 0;
  std::int32_t path_log2 = 0;
  friend bool operator==(const PruneKey&, const PruneKey&) = default;
};

struct PruneKeyHash {
  std::size_t operator()(const PruneKey& k) const noexcept {
    const std::uint64_t acc = (std::uint64_t{k.path_freq} << 32) | static_cast<std::uint32_t>(k.path_log2);
    return static_cast<std::size_t>(mix64(reinterpret_cast<std::uintptr_t>(k.node) ^ mix64(acc)));
  }
};

struct PruneScratch {
  struct Entry {
    PruneKey key;
    bool exit = false;
    /// This visit's node has a single handle: its result goes to `pending`, not to the memo.
    bool is_unique = false;
    bool unique_a = false;
    bool unique_b = false;
  };
  /// Visit key of a shared node -> index of its result in `results`.
  IdentityTable<PruneKey, std::uint32_t, PruneKeyHash> memo;
  /// Results of finished visits of shared nodes; an empty handle means cut off.
  std::vector<SymbolicCoeff> results;
  /// Results of finished visits of unique nodes, waiting for their parent's exit.
  std::vector<SymbolicCoeff> pending;
  std::vector<Entry> stack;
  /// After a call: whether pruning the result again under the same limits gives it back
  /// unchanged. Not so once a Scale node with |factor| != 1 was expanded under a magnitude
  /// cutoff: its bound and the path's ⌈log2⌉ accumulator round differently.
  bool settled = true;

  void reset() noexcept {
    memo.clear();
    results.clear();
    pending.clear();
    stack.clear();
  }
};

/// The limits of one pruning and the test that cuts a node reached with given accumulators.
struct PruneLimits {
  std::optional<std::uint32_t> max_freq;
  bool magnitude_on = false;
  double log2_cutoff = 0.0;

  /// A cutoff that is absent or not positive prunes nothing by magnitude.
  static PruneLimits of(std::optional<std::uint32_t> max_freq, std::optional<double> cutoff) noexcept {
    PruneLimits l;
    l.max_freq = max_freq;
    l.magnitude_on = cutoff && *cutoff > 0.0;
    l.log2_cutoff = l.magnitude_on ? std::log2(*cutoff) : 0.0;
    return l;
  }
  bool active() const noexcept { return max_freq || magnitude_on; }

  /// Whether a node is cut whose fewest factors (path included) are `freq`, its bound `bound`
  /// and the path's Scale accumulator `e`. NaN on either side compares false: a NaN bound is never
  /// cut by magnitude.
  bool cuts(std::uint32_t freq, double bound, std::int32_t e) const noexcept {
    if (max_freq && freq > *max_freq) return true;
    return magnitude_on && std::log2(bound) + static_cast<double>(e) < log2_cutoff;
  }
};

/// A tag for one build's flush pruning (Node::pruned_under), never 0. A node never outlives its
/// build, so tags only need to differ between builds that run at the same time.
std::uint16_t next_prune_tag() noexcept;

/// ⌈log2 |f|⌉ as a saturating 32-bit value: 0 gives -2^31, an infinity 2^31 - 1, NaN 0.
std::int32_t ceil_log2_magnitude(double f) noexcept;

}  // namespace tarvex::surrogate
