#pragma once
/// The rotation scan and the cosine-only rotation. A general rotation about P by θ leaves every
/// commuting term alone; an anticommuting term c·Q keeps cos θ·c and emits the branch
/// −Im φ·sin θ·c on R, where P·Q = φ·R (generator on the left). With symbolic coefficients θ
/// may be a circuit parameter, and both branches are new expression nodes over c.

#include <bit>
#include <cmath>

#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_store.h"
#include "core/engine/partition.h"

namespace tarvex::engine {

template <class C, std::size_t W>
template <class A>
void Partition<C, W>::scale_anticommuting(const typename A::template Context<W>& ctx, double cos_theta) {
  const std::size_t n = rows();
  TARVEX_CHECK(coeffs.size() >= n, "coefficient index out of range");
  const typename Traits::Factor cf = Traits::factor(cos_theta);
  for (std::size_t r = 0; r < n; ++r) {
    runtime::checkpoint_every(r);
    if (A::anticommutes(ctx, index.row(static_cast<std::uint32_t>(r)))) Traits::scale_in_place(coeffs[r], cf);
  }
}

template <class C, std::size_t W>
template <class A>
void Partition<C, W>::scan(OutboxRow outbox_row, const typename A::template Context<W>& ctx, Angle angle,
                            const EmitCutoff& cutoff, std::atomic<std::uint64_t>* busy_ns) {
  const BusyClock clock(busy_ns);
  for (std::size_t d = 0; d < outbox_row.size(); ++d) Outboxes<C, W>::empty(outbox_row[d]);
  reset_pending();

  const typename Traits::Rotation rot = Traits::rotation(angle);
  // Symbolic branches are never tested here: a symbolic store is truncated after the gate.
  constexpr bool numeric = Traits::numeric;
  const bool early = numeric && !cutoff.kernel && cutoff.coeff_cutoff.has_value();
  early_hold_back = early;
  const double m = cutoff.coeff_cutoff.value_or(0.0);
  const bool weight_cut = numeric && !cutoff.kernel && cutoff.weight_cutoff.has_value();
  const std::uint32_t w_max = cutoff.weight_cutoff.value_or(0);
  const std::size_t n = outbox_row.size();
  const algebra::PartitionMap route(n);

  inverted.sync_to(index);
  inverted.template anticommuting<A>(ctx, scan_words);
  scan_rows.clear();
  for (std::size_t k = 0; k < scan_words.size(); ++k) {
    std::uint64_t bits = scan_words[k];
    while (bits) {
      scan_rows.push_back(static_cast<std::uint32_t>(64 * k + static_cast<std::size_t>(std::countr_zero(bits))));
      bits &= bits - 1;
    }
  }

  // The rows are spread over the whole partition: ask for a coefficient far ahead and, once it
  // has arrived, for the key of a row that will not be held back on its coefficient alone.
  constexpr std::size_t kCoeffAhead = 16;
  constexpr std::size_t kKeyAhead = 8;
  const std::size_t n_scan = scan_rows.size();
  const std::uint32_t* order = scan_rows.data();
  for (std::size_t i = 0; i < n_scan; ++i) {
    const std::size_t r = order[i];
    if (i + kCoeffAhead < n_scan) __builtin_prefetch(coeffs.data() + order[i + kCoeffAhead]);
    if (i + kKeyAhead < n_scan) {
      const std::uint32_t ahead = order[i + kKeyAhead];
      bool held = false;
      if constexpr (numeric) {
        if (early && ahead < coeffs.size()) held = Traits::magnitude(rot.sin * coeffs[ahead]) < m;
      }
      if (!held) index.prefetch_row(ahead);
    }
    TARVEX_CHECK(r < coeffs.size(), "coefficient index out of range");
    runtime::checkpoint_every(visited);
    ++visited;
    if constexpr (numeric) {
      if (early) {
        const C old = coeffs[r];
        const C x = rot.sin * old;
        if (Traits::magnitude(x) < m) {
          // Decided by one product: no key is rebuilt; the held value carries no phase yet.
          ++declined;
          hold_back(r, x);
          coeffs[r] = rot.cos * old;
          continue;
        }
      }
    }
    const auto [key, phase] = A::product(ctx, index.row(static_cast<std::uint32_t>(r)));
    C d = Traits::rotate(coeffs[r], rot, phase);
    if constexpr (numeric) {
      if (weight_cut && A::weight(key, n_units) > w_max) continue;
      if (!cutoff.template admits_child<A>(key, n_units, d)) {
        hold_back(r, d);
        ++declined;
        continue;
      }
    }
    ++emitted;
    const std::uint64_t h = key.hash_value();
    const std::uint32_t dest = route(h);
    TARVEX_CHECK(dest < n, "outbox index out of range");
    auto& box = outbox_row[dest];
    box.emplace_back(key, h, std::move(d));
    // With several outboxes written at once, ask ahead for the line the next appends write.
    if (n > 1) __builtin_prefetch(box.data() + box.size() + 10, 1);
  }
  clock.stop();
}

template <class C, std::size_t W>
template <class A>
void PartitionedStore<C, W>::apply_rotation(const Context<A>& ctx, double cos_theta) {
  run_partitions(partitions.size(), phase_work(live_terms()), [&](std::size_t i) {
    partitions[i].template scale_anticommuting<A>(ctx, cos_theta);
  });
}

template <class C, std::size_t W>
template <class A>
std::uint64_t PartitionedStore<C, W>::scan_visits(const Context<A>& ctx, std::uint64_t enough) const {
  if (A::probe_parity(ctx)) return live_terms();
  const algebra::BasisString<W> mask = A::probe_mask(ctx);
  std::uint64_t n = 0;
  for (const Partition<C, W>& p : partitions) {
    n += p.rows() - std::min<std::size_t>(p.rows(), p.inverted.synced());
    algebra::Positions<W> positions(mask);
    std::uint32_t q;
    while (n < enough && positions.next(q)) {
      const storage::Posting& posting = p.inverted.posting(q);
      if (!posting.dense()) {
        n += posting.rows().size();
        continue;
      }
      for (const std::uint64_t bits : posting.bits()) {
        n += static_cast<std::uint64_t>(std::popcount(bits));
        if (n >= enough) break;
      }
    }
    if (n >= enough) break;
  }
  return n;
}

template <class C, std::size_t W>
template <class A>
void PartitionedStore<C, W>::scan_phase(const Context<A>& ctx, Angle angle, const EmitCutoff& cutoff,
                                        std::uint64_t work) {
  const Stopwatch clock;
  const std::size_t n = partitions.size();
  (void)for_each_partition_busy(n, work, scan_busy_ns, [&](std::size_t i, std::atomic<std::uint64_t>* busy) {
    partitions[i].template scan<A>(outboxes.row(i), ctx, angle, cutoff, busy);
    return RowCount{};
  });
  scan_s += clock.elapsed_s();
}

}  // namespace tarvex::engine
