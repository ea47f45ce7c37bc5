#pragma once
/// The rotation scan and the cosine-only rotation. A general rotation about P by θ leaves every
/// commuting term alone; an anticommuting term c·Q keeps cos θ·c and emits the branch
/// −Im φ·sin θ·c on R, where P·Q = φ·R (generator on the left).

#include <bit>
#include <cmath>

#include "core/engine/dispatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_termsum.h"
#include "core/engine/termsum.h"

namespace tarvex {

namespace termsum {

template <class C, class I, std::size_t W>
template <class A>
void TermSum<C, I, W>::scale_anticommuting(const typename A::template Context<W>& ctx, double cos_theta) {
  static_assert(Traits::numeric, "symbolic coefficients scale through their own node");
  const std::size_t n = rows();
  TARVEX_CHECK(coeffs.size() >= n, "coefficient index out of range");
  const C cf = Traits::from_f64(cos_theta);
  for (std::size_t r = 0; r < n; ++r) {
    if (A::anticommutes(ctx, index.row(static_cast<std::uint32_t>(r)))) coeffs[r] = coeffs[r] * cf;
  }
}

template <class C, class I, std::size_t W>
template <class A>
void TermSum<C, I, W>::scan(std::span<Buffer> outbox_row, const typename A::template Context<W>& ctx, double theta,
                            const EmitCutoff& cutoff, std::atomic<std::uint64_t>& busy_ns) {
  static_assert(Traits::numeric, "symbolic coefficients have their own scan body");
  const engine::Stopwatch clock;
  for (Buffer& b : outbox_row) b.clear();
  reset_pending();

  // Sine and cosine in 64 bits, rounded once for a 32-bit store; products then in C.
  const C s = Traits::from_f64(std::sin(theta));
  const C c = Traits::from_f64(std::cos(theta));
  const bool early = !cutoff.kernel && cutoff.coeff_cutoff.has_value();
  early_hold_back = early;
  const double m = cutoff.coeff_cutoff.value_or(0.0);
  const bool weight_cut = !cutoff.kernel && cutoff.weight_cutoff.has_value();
  const std::uint32_t w_max = cutoff.weight_cutoff.value_or(0);
  const std::size_t n = outbox_row.size();

  inverted.sync_to(index);
  inverted.template anticommuting<A>(ctx, scan_words);
  scan_rows.clear();
  for (std::size_t k = 0; k < scan_words.size(); ++k) {
    std::uint64_t bits = scan_words[k];
    while (bits) {
      scan_rows.push_back(64 * k + static_cast<std::size_t>(std::countr_zero(bits)));
      bits &= bits - 1;
    }
  }

  for (const std::size_t r : scan_rows) {
    TARVEX_CHECK(r < coeffs.size(), "coefficient index out of range");
    ++visited;
    const C old = coeffs[r];
    const C x = s * old;
    if (early && Traits::magnitude(x) < m) {
      // Decided by one product: no key is rebuilt; the held value carries no phase yet.
      ++declined;
      hold_back(r, x);
      coeffs[r] = c * old;
      continue;
    }
    const auto [key, phase] = A::product(ctx, index.row(static_cast<std::uint32_t>(r)));
    coeffs[r] = c * old;
    const C d = -(Traits::from_f64(phase.im) * x);
    if (weight_cut && A::weight(key, n_units) > w_max) continue;
    if (!cutoff.template admits_child<A>(key, n_units, d)) {
      hold_back(r, d);
      ++declined;
      continue;
    }
    ++emitted;
    const std::uint64_t h = key.hash_value();
    const std::uint32_t dest = partition_of(h, n);
    TARVEX_CHECK(dest < n, "outbox index out of range");
    outbox_row[dest].push_back(Routed<C, W>{key, h, d});
  }
  clock.add_to(busy_ns);
}

}  // namespace termsum

template <class C, class I, std::size_t W>
template <class A>
void PartitionedTermSum<C, I, W>::apply_rotation(const Context<A>& ctx, double cos_theta) {
  ThreadPool::current().for_each(partitions.size(), [&](std::size_t i) {
    partitions[i].template scale_anticommuting<A>(ctx, cos_theta);
  });
}

template <class C, class I, std::size_t W>
template <class A>
void PartitionedTermSum<C, I, W>::scan_phase(const Context<A>& ctx, double theta, const EmitCutoff& cutoff) {
  const engine::Stopwatch clock;
  const std::size_t n = partitions.size();
  engine::run_partitions(n, [&](std::size_t i) {
    partitions[i].template scan<A>(outboxes.row(i), ctx, theta, cutoff, scan_busy_ns);
  });
  scan_s += clock.elapsed_s();
}

}  // namespace tarvex
