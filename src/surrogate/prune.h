#pragma once
/// Working tables of SymbolicCoeff::prune, reusable across calls (each call starts them empty).

#include <cstdint>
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

  void reset() noexcept {
    memo.clear();
    results.clear();
    pending.clear();
    stack.clear();
  }
};

/// ⌈log2 |f|⌉ as a saturating 32-bit value: 0 gives -2^31, an infinity 2^31 - 1, NaN 0.
std::int32_t ceil_log2_magnitude(double f) noexcept;

}  // namespace tarvex::surrogate
