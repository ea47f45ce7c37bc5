#pragma once
/// One partition of the engine's working store: dense rows (key in an operator index,
/// coefficient in a vector, an inverted index for the rotation scan), the scan scratch, the
/// hold-back lists that carry small branches from the scan to the claims step, and the
/// partition's run counters.
///
/// A partition is touched by exactly one worker during a parallel phase; nothing here locks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/algebra/strings.h"
#include "core/engine/coeff_traits.h"
#include "core/engine/function_ref.h"
#include "core/engine/routed.h"
#include "core/engine/row_count.h"
#include "core/storage/inverted_index.h"
#include "core/storage/operator_index.h"

namespace tarvex::policy {
class TruncationKernel;
class NoiseKernel;
}  // namespace tarvex::policy

namespace tarvex::engine {

struct EmitCutoff;

/// Outcome of merging one routed term: the codes are part of the merge's contract.
enum class Absorbed : std::uint8_t { merged = 0, inserted = 1, ceiling = 2 };

inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

/// Aligned to a cache line: partitions sit side by side in the store, and the counters one
/// worker bumps for every row must not share a line with the next partition's fields.
template <class C, std::size_t W>
struct alignas(64) Partition {
  using Key = algebra::BasisString<W>;
  using Traits = CoeffTraits<C>;
  /// A general rotation's angle: radians, or a symbolic gate's parameter.
  using Angle = typename Traits::Angle;
  using Buffer = typename Outboxes<C, W>::Buffer;
  using OutboxRow = typename Outboxes<C, W>::Row;
  /// Decides whether a row survives a rebuild, from its key and coefficient.
  using Keep = FunctionRef<bool(const Key&, const C&)>;

  /// The rows' keys: row id to key and key to row id.
  storage::OperatorIndex<W> index;
  /// Coefficient of row r at position r; always as long as the index has rows.
  storage::EngineVector<C> coeffs;
  /// Postings of the rows' key bits, for the scan's anticommutation probe; caught up at each scan.
  storage::InvertedIndex<W> inverted;
  /// Scan scratch: bit set over the rows that anticommute with the current generator.
  storage::EngineVector<std::uint64_t> scan_words;
  /// Scan scratch: the set bits of scan_words as ascending row ids.
  storage::EngineVector<std::uint32_t> scan_rows;
  /// Per row: index of its held-back branch in the pending lists, or kNoSlot. Covers the rows
  /// present when the scan began; rows the exchange appends have no entry.
  storage::EngineVector<std::uint32_t> pending_slot;
  /// Pending list: the rows with a held-back branch, in the scan's order (entry j pairs with
  /// pending_coeffs[j]).
  storage::EngineVector<std::uint32_t> pending_rows;
  /// Pending list: each held-back branch's value, −Im φ·sin θ·c, or sin θ·c without the phase
  /// after an early hold-back.
  storage::EngineVector<C> pending_coeffs;
  /// Pending rows reached by a routed term in the current exchange (the claimed rows). A row
  /// appears at most once: the generator maps keys onto keys one to one, so one rotation sends
  /// each key at most one branch.
  storage::EngineVector<std::uint32_t> touched_pending;
  /// Claims scratch: per pending entry, whether its row was claimed (reused between gates).
  storage::EngineVector<std::uint8_t> claimed_scratch;
  /// Run total: branches routed, by the scans and by the claims steps.
  std::uint64_t emitted = 0;
  /// Run total: routed terms merged into an existing row rather than appended.
  std::uint64_t exchange_hits = 0;
  /// Run total: anticommuting rows the scans visited.
  std::uint64_t visited = 0;
  /// Run total: branches held back (below the coefficient cutoff, or refused by the plug-in);
  /// branches over the weight cutoff are dropped without being counted.
  std::uint64_t declined = 0;
  /// Run total: magnitudes of the held-back branches that no claim revived (while
  /// account_discards holds).
  double discarded_coeff_l1 = 0.0;
  /// Largest discarded branch magnitude of the latest claims step (not a run total; 0 while
  /// account_discards is off).
  double discarded_coeff_max = 0.0;
  /// Units of the register (qubits or Majorana sites), for weights.
  std::size_t n_units = 0;
  /// Set by every scan: held-back values were stored as sin θ·c, without the product's phase.
  bool early_hold_back = false;
  /// Whether a merge hands the rows it appends to the inverted index (InvertedIndex::stage);
  /// off when neither a scan nor the read-out will read them.
  bool stage_rows = true;
  /// Whether the claims step sums up the branches it drops. Only the gate records read the
  /// sums, and a rotation that holds most branches back spends most of its claims step on them.
  bool account_discards = true;

  Partition(std::size_t inline_positions, std::size_t n_units);

  std::size_t rows() const noexcept { return index.n_rows(); }

  /// Records a held-back branch for row; a row the pending state does not cover drops it.
  /// Inline: the scan of a store at its cutoff holds back most of the rows it visits.
  [[gnu::always_inline]] void hold_back(std::size_t row, C coeff) {
    if (row >= pending_slot.size()) return;
    // Room first, so that the two lists never differ in length.
    if (pending_coeffs.size() == pending_coeffs.capacity()) grow_pending();
    pending_slot[row] = static_cast<std::uint32_t>(pending_rows.size());
    pending_rows.push_back(static_cast<std::uint32_t>(row));
    pending_coeffs.push_back(std::move(coeff));
  }

  /// Doubles the pending coefficients' room (at least eight).
  void grow_pending();

  /// Forgets the previous rotation's pending state and covers every current row.
  void reset_pending();

  /// Empties all four pending lists (after rows were renumbered), keeping their capacity.
  void clear_pending() noexcept;

  /// Merges c into the row that holds key, or appends a row; the ceiling leaves the partition
  /// unchanged (and releases c).
  RowCount add(const Key& key, std::uint64_t hash, C c);

  /// Merges one routed term (merge, insert or ceiling); records claimed pending rows.
  Absorbed absorb_routed(const Routed<C, W>& term);

  /// Rebuilds the partition with exactly the rows that keep admits, in their old order and
  /// renumbered from 0, moving their coefficients; answers the number of rows removed. On the
  /// ceiling the partition is left exactly as it was.
  RowCount reclaim(Keep keep);

  /// Rebuild with the truncation plug-in's verdicts, asked in chunks of at most 1024 rows.
  template <class A>
  RowCount reclaim_by_kernel(const policy::TruncationKernel& kernel, std::uint32_t layer_index, std::uint32_t n_layers);

  /// Every coefficient times table[min(weight, len - 1)] of its stored key.
  template <class A>
  void scale_by_weight(std::span<const double> table);

  /// Every coefficient times the noise plug-in's factor for its term, in chunks of 1024 rows.
  template <class A>
  void scale_by_key(const policy::NoiseKernel& kernel, std::uint32_t layer_index, std::uint32_t n_layers);

  /// Multiplies every row that anticommutes with the generator by cos θ (one linear pass).
  template <class A>
  void scale_anticommuting(const typename A::template Context<W>& ctx, double cos_theta);

  /// The rotation scan of this partition: anticommuting rows keep cos θ·c; their sine branches
  /// go to outbox_row[owner], are held back, or are dropped by the weight cut. Symbolic
  /// branches are all routed (the cutoff's criteria are not applied to them).
  template <class A>
  void scan(OutboxRow outbox_row, const typename A::template Context<W>& ctx, Angle angle,
            const EmitCutoff& cutoff, std::atomic<std::uint64_t>* busy_ns);

  /// Revives the held-back branches of claimed rows into claim row `self` and accounts the
  /// mass of the others.
  template <class A>
  void claims(std::size_t self, const typename A::template Context<W>& ctx, Outboxes<C, W>& claim_outboxes);

  /// One exchange round for this partition (partition index `self`): delivers column `self`
  /// of inputs, then, when claim_outboxes is given, runs the claims step. With `ready` given,
  /// source s is delivered only once ready(s) returns true; false ends the round there.
  template <class A>
  RowCount exchange(std::size_t self, const Outboxes<C, W>& inputs, std::size_t n, std::atomic<std::uint64_t>* busy_ns,
                    const typename A::template Context<W>* ctx, Outboxes<C, W>* claim_outboxes,
                    const FunctionRef<bool(std::size_t)>* ready = nullptr);
};

}  // namespace tarvex::engine
