#pragma once
/// The engine's working store for one run: one partition per worker, the outbox and claim
/// matrices that carry branches between partitions, the pending Clifford frame and the phase
/// timers. Every key lives in the partition its hash names, so no key is ever stored twice.
///
/// The operations are compiled once per (coefficient, width, algebra) in the engine's
/// instantiation files; the few that take a caller's function are templates here.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"
#include "core/algebra/tableau.h"
#include "core/engine/dispatch.h"
#include "core/engine/inline_positions.h"
#include "core/engine/phase_stats.h"
#include "core/engine/routed.h"
#include "core/engine/partition.h"
#include "core/policy/noise_resolver.h"
#include "core/runtime/pool.h"

namespace tarvex::engine {

struct EmitCutoff;

/// One read-out term: the stored key mapped through the pending frame, with the frame's sign.
template <class C, std::size_t W>
struct ReadoutTerm {
  /// The term's key: the stored key's image under the frame's forward rows.
  algebra::BasisString<W> key;
  /// The frame's sign for this key, +1.0 or -1.0.
  double sign = 1.0;
  /// The stored coefficient (the sign not applied).
  C coeff{};
};

template <class C, std::size_t W>
class PartitionedStore {
 public:
  using Key = algebra::BasisString<W>;
  template <class A>
  using Context = typename A::template Context<W>;
  /// A general rotation's angle: radians, or a symbolic gate's parameter.
  using Angle = typename CoeffTraits<C>::Angle;

  /// One per worker of the run's pool; partition i holds every key with partition_of(hash, P) == i.
  std::vector<Partition<C, W>> partitions;
  /// The scan's branches, [source][owner]; delivered by exchange round 1.
  Outboxes<C, W> outboxes;
  /// The branches the claims steps revive, [source][owner]; delivered by exchange round 2.
  Outboxes<C, W> claim_outboxes;
  /// The pending frame: a stored key stands for its image under the forward rows (with the
  /// frame's sign); later generators are mapped through the inverse rows.
  algebra::CliffordTableau<W> clifford_frame;
  /// Wall seconds of every scan phase of the run.
  double scan_s = 0.0;
  /// Wall seconds of every exchange round 1 (merges and claims).
  double absorb_s = 0.0;
  /// Nanoseconds the partitions spent in their scans, summed over workers.
  std::atomic<std::uint64_t> scan_busy_ns{0};
  /// Nanoseconds the partitions spent in round 1, summed over workers.
  std::atomic<std::uint64_t> absorb_busy_ns{0};
  /// Wall seconds of every exchange round 2.
  double claims_s = 0.0;
  /// Nanoseconds the partitions spent in round 2, summed over workers.
  std::atomic<std::uint64_t> claims_busy_ns{0};
  /// Units of the register (qubits or Majorana sites): what weights and traces count.
  std::size_t n_units = 0;
  /// Whether rotations with a vanishing cosine may be folded into clifford_frame.
  bool clifford_batching = true;

  /// An empty store of max(n_partitions, 1) partitions. The P x P matrices are allocated here;
  /// when they do not fit, std::bad_alloc (MemoryError), never an abort.
  static PartitionedStore with_inline_positions(std::size_t n_units, std::size_t n_partitions,
                                                  std::size_t inline_positions) {
    return PartitionedStore(n_units, n_partitions, inline_positions);
  }

  PartitionedStore(const PartitionedStore&) = delete;
  PartitionedStore& operator=(const PartitionedStore&) = delete;
  /// Moving is for handing a store around between phases, never while one runs.
  PartitionedStore(PartitionedStore&& o) noexcept
      : partitions(std::move(o.partitions)),
        outboxes(std::move(o.outboxes)),
        claim_outboxes(std::move(o.claim_outboxes)),
        clifford_frame(std::move(o.clifford_frame)),
        scan_s(o.scan_s),
        absorb_s(o.absorb_s),
        scan_busy_ns(o.scan_busy_ns.load(std::memory_order_relaxed)),
        absorb_busy_ns(o.absorb_busy_ns.load(std::memory_order_relaxed)),
        claims_s(o.claims_s),
        claims_busy_ns(o.claims_busy_ns.load(std::memory_order_relaxed)),
        n_units(o.n_units),
        clifford_batching(o.clifford_batching) {}
  PartitionedStore& operator=(PartitionedStore&&) = delete;

  std::size_t n_partitions() const noexcept { return partitions.size(); }

  // ---- building and loading ----

  /// Inserts one term, or merges it into the row holding its key (stored + c). The ceiling
  /// leaves the partition unchanged and releases c.
  RowCount add(const Key& key, C c);

  /// The numerical engines' loading: each value converted to C, then admitted by the cutoff's
  /// initial test, then added; the first ceiling ends the loading (earlier terms stay).
  template <class A>
  RowCount load_initial(std::span<const std::pair<Key, double>> terms, const EmitCutoff& cutoff);

  /// Doubles every index's inline positions (up to 32) when at least a fifth of all rows
  /// overflow. Row ids and coefficients are unchanged; inverted indexes and pending lists reset.
  void widen_inline_positions();

  // ---- rotation step ----

  /// A rotation's generator context: the generator mapped through the pending frame, with the
  /// frame's sign (itself with sign 1.0 while the frame is the identity).
  template <class A>
  Context<A> generator_context(const Key& generator) const {
    if (clifford_frame.identity) return A::template make_signed_gen_context<W>(generator, 1.0);
    const auto mapped = algebra::CliffordTableau<W>::template apply_rows<A>(clifford_frame.inverse, generator);
    return A::template make_signed_gen_context<W>(mapped.image, mapped.sign);
  }

  /// A rotation with negligible sine: every row that anticommutes with the generator is
  /// multiplied by cos θ in place. Not timed.
  template <class A>
  void apply_rotation(const Context<A>& ctx, double cos_theta);

  /// The scan of one general rotation on every partition, filling `outboxes`; adds its wall
  /// time to scan_s. `work` is the phase's work for the choice of thread (phase_work); by
  /// default the pool runs it.
  template <class A>
  void scan_phase(const Context<A>& ctx, Angle angle, const EmitCutoff& cutoff,
                  std::uint64_t work = std::numeric_limits<std::uint64_t>::max());

  /// One exchange round: partition a merges column a of inputs. With ctx and claims given
  /// (round 1) it then revives claimed held-back branches into claims row a.
  template <class A>
  RowCount absorb_exchange(const Outboxes<C, W>& inputs, std::size_t n, std::atomic<std::uint64_t>& busy_ns,
                           const Context<A>* ctx, Outboxes<C, W>* claims);

  /// The whole general rotation: scan, round 1 with claims, and round 2 when something was
  /// revived, each timed into its phase totals. Answers the rows the rotation added.
  template <class A>
  RowCount general_rotation(const Context<A>& ctx, Angle angle, const EmitCutoff& cutoff);

  // ---- truncation sweep and noise ----

  /// Rebuilds every partition with the rows keep admits (one keep shared by all workers);
  /// answers the number of rows removed.
  RowCount retain(typename Partition<C, W>::Keep keep);

  /// Removes every row the cutoff no longer admits (a present plug-in decides alone);
  /// answers the number of rows removed.
  template <class A>
  RowCount reclaim(const EmitCutoff& cutoff);

  /// Every coefficient times table[min(weight, len - 1)]; the table holds at least one entry.
  template <class A>
  void scale_by_weight(std::span<const double> table);

  /// Every coefficient times the noise plug-in's factor for its term.
  template <class A>
  void scale_by_key(const policy::NoiseKernel& kernel, std::uint32_t layer_index, std::uint32_t n_layers);

  /// One layer's noise, whatever its resolved kind. A layer-dependent plug-in refills
  /// layer_table (storage reused across layers) before scaling; a Python per-term model is
  /// called under its interpreter lock, partition by partition and row by row.
  template <class A>
  void apply_noise(const policy::ResolvedNoise& noise, std::vector<double>& layer_table, std::uint32_t layer_index,
                   std::uint32_t n_layers);

  /// Frees every partition and both outbox matrices' rows, on the calling thread, and leaves
  /// a store without partitions.
  void release() noexcept;

  // ---- read-outs ----

  std::uint64_t live_terms() const noexcept {
    std::uint64_t n = 0;
    for (const Partition<C, W>& p : partitions) n += p.rows();
    return n;
  }

  /// Branches the latest scan held back, over all partitions.
  std::uint64_t held_back() const noexcept {
    std::uint64_t n = 0;
    for (const Partition<C, W>& p : partitions) n += p.pending_rows.size();
    return n;
  }

  /// A phase's work for the choice between the calling thread and the pool (kInlineWork):
  /// `terms` rows or routed terms. A symbolic step builds expression nodes, so it counts more.
  static constexpr std::uint64_t phase_work(std::uint64_t terms) noexcept {
    return CoeffTraits<C>::numeric ? terms : terms * kSymbolicWorkFactor;
  }

  /// Terms whose magnitude is strictly below threshold (NaN never counts).
  std::uint64_t terms_below(double threshold) const;

  /// Reserved key storage in bytes: row-store capacity, overflow entries and slot tables.
  std::uint64_t sparse_key_bytes() const noexcept;

  /// Expectation of the sum, through the pending frame, against a basis state given as
  /// little-endian words. Bit-identical for a given partition count. With no pending frame and
  /// an algebra that names off-diagonal positions, a partition whose inverted index is nearly
  /// current is brought up to date and its off-diagonal rows are read off the postings.
  template <class A>
  double expectation(std::span<const std::uint64_t> state);

  /// Whether expectation may read rows' bits from the inverted indexes (the algebra names
  /// positions that zero the trace).
  template <class A>
  static constexpr bool expectation_reads_index() noexcept {
    return requires { A::template off_diagonal_mask<W>(); };
  }

  /// Visits every live term in read-out order (partition 0 first, rows ascending) as the key
  /// mapped through the pending frame, the frame's sign and the stored coefficient.
  template <class A, class F>
  void iter(F&& visit) const {
    const algebra::FrameLookup<A, W> frame = readout_frame<A>();
    for (const Partition<C, W>& p : partitions) {
      const std::size_t n = p.rows();
      for (std::size_t r = 0; r < n; ++r) {
        runtime::checkpoint_every(r);
        visit(readout_term(frame, p, r));
      }
    }
  }

  /// f(term) for every live term, in iter's order: out[i] is f of the i-th term iter visits.
  /// Blocks of rows are mapped in parallel, each into its own slice of out.
  template <class A, class T, class F>
  void collect(std::vector<T>& out, F&& f) const {
    const algebra::FrameLookup<A, W> frame = readout_frame<A>();
    constexpr std::size_t kBlock = 4096;
    struct Block {
      std::size_t partition, begin, end, first_out;
    };
    std::vector<Block> blocks;
    std::size_t total = 0;
    for (std::size_t i = 0; i < partitions.size(); ++i) {
      const std::size_t n = partitions[i].rows();
      for (std::size_t b = 0; b < n; b += kBlock) blocks.push_back({i, b, std::min(n, b + kBlock), total + b});
      total += n;
    }
    // Sized 16 MiB at a time with a safe point between pieces: millions of terms are hundreds of
    // MB to fault in and fill.
    constexpr std::size_t kSizePiece = std::max<std::size_t>((std::size_t{1} << 24) / sizeof(T), 1);
    out.clear();
    out.reserve(total);
    runtime::resize_in_pieces(out, total, kSizePiece);
    runtime::ThreadPool::current().for_each(blocks.size(), [&](std::size_t j) {
      const Block& b = blocks[j];
      const Partition<C, W>& p = partitions[b.partition];
      for (std::size_t r = b.begin; r < b.end; ++r) {
        runtime::checkpoint_every(r);
        out[b.first_out + r - b.begin] = f(readout_term(frame, p, r));
      }
    });
  }

  PhaseStats phase_stats(std::uint64_t inline_positions) const;

  // ---- generic passes (the surrogate build's own functions) ----

  /// Sum over every row of every partition of f(coefficient), as unsigned 128-bit numbers;
  /// every addition saturates. Always a parallel loop.
  template <class F>
  unsigned __int128 sum_coeffs(F&& f) const {
    using U = unsigned __int128;
    const auto add = [](U a, U b) -> U { return a > ~U{0} - b ? ~U{0} : a + b; };
    return runtime::ThreadPool::current().reduce<U>(
        partitions.size(), U{0},
        [&](std::size_t b, std::size_t e) {
          U s = 0;
          for (std::size_t i = b; i < e; ++i)
            for (const C& c : partitions[i].coeffs) s = add(s, f(c));
          return s;
        },
        add);
  }

  /// Hands each partition's coefficients (one per live row) to f, one partition per job.
  template <class F>
  void with_coeffs_mut(F&& f) {
    run_partitions(partitions.size(), [&](std::size_t i) {
      auto& cs = partitions[i].coeffs;
      f(std::span<C>(cs.data(), cs.size()));
    });
  }

  /// The pending frame's forward map for a read-out of every live term.
  template <class A>
  algebra::FrameLookup<A, W> readout_frame() const {
    return algebra::FrameLookup<A, W>(clifford_frame.forward, clifford_frame.identity ? 0 : live_terms());
  }

  /// f(partition, frame) for every partition in a parallel loop, results in partition order.
  template <class F>
  auto map_partitions(F&& f) {
    return runtime::ThreadPool::current().map(partitions.size(),
                                     [&](std::size_t i) { return f(partitions[i], std::as_const(clifford_frame)); });
  }

 private:
  PartitionedStore(std::size_t n_units, std::size_t n_partitions, std::size_t inline_positions);

  /// The scan and round 1 (with claims) as one set of jobs, one partition per worker: a
  /// partition merges source s's branches as soon as source s is scanned, in source order as
  /// round 1 does. Same outcome rules as the two phases run one after the other.
  template <class A>
  RowCount scan_and_absorb(const Context<A>& ctx, Angle angle, const EmitCutoff& cutoff);

  /// The rows a scan about this generator visits, over all partitions, as far as telling the
  /// calling thread from the pool needs: counted until `enough`. The postings of the probe
  /// positions bound them (a row holding several counts once for each), and rows the inverted
  /// index has not filed yet may all be visited. A probe that takes the parity set may visit
  /// every row.
  template <class A>
  std::uint64_t scan_visits(const Context<A>& ctx, std::uint64_t enough) const;

  /// Row r of p as read out through frame (the stored key itself while the frame is the identity).
  template <class A>
  ReadoutTerm<C, W> readout_term(const algebra::FrameLookup<A, W>& frame, const Partition<C, W>& p, std::size_t r) const {
    const Key key = p.index.row(static_cast<std::uint32_t>(r));
    TARVEX_CHECK(r < p.coeffs.size(), "coefficient index out of range");
    if (clifford_frame.identity) return ReadoutTerm<C, W>{key, 1.0, p.coeffs[r]};
    const auto mapped = frame.map(key);
    return ReadoutTerm<C, W>{mapped.image, mapped.sign, p.coeffs[r]};
  }
};

}  // namespace tarvex::engine
