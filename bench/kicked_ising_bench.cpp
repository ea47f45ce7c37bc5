/// The kicked Ising runs of bench.py without the interpreter: the 5x5 lattice (4 steps, RX 0.7,
/// coefficient cutoff 1e-5) or the 127-qubit heavy-hex layout (20 steps, RX 0.7, cutoff 1e-4).
/// The gate loop is the numerical run's own (run_gates on a PartitionedStore, one partition per
/// thread, the index widening per layer), so term counts and phase counters match the Python run's. Reports the run's time and
/// merges per second, then keeps the store and reads its buffers, giving the bytes per live term
/// of every structure: "reserved" is the buffers' capacity, "in use" their length at the end of
/// the run. Beside them, the process's peak-memory growth over the run. Fewer steps give a
/// smaller instance (for instruction-count profilers).
///
///     build/cpp/kicked_ising_bench [5x5|heavy-hex] [threads] [steps]    (default: 5x5, 1 thread)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/emit_cutoff.h"
#include "core/engine/gate_loop.h"
#include "core/engine/inline_positions.h"
#include "core/engine/partitioned_store.h"
#include "core/runtime/pool.h"
#include "pauli/algebra.h"

namespace {

using namespace tarvex;
using pauli::PauliAlgebra;
using Clock = std::chrono::steady_clock;
using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

double peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;
}

Edges lattice(std::size_t rows, std::size_t cols) {
  Edges e;
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j + 1 < cols; ++j) e.emplace_back(i * cols + j, i * cols + j + 1);
  for (std::size_t i = 0; i + 1 < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) e.emplace_back(i * cols + j, (i + 1) * cols + j);
  return e;
}

/// The 127-qubit heavy-hex layout numbered as bench.py numbers it: rows of 14, 15, 15, 15, 15, 15
/// and 14 qubits (the last one a column to the right), each followed by the 4 bridge qubits below
/// it, at columns 0/4/8/12 under even rows and 2/6/10/14 under odd ones.
Edges heavy_hex() {
  const std::size_t lengths[] = {14, 15, 15, 15, 15, 15, 14};
  std::size_t at[7][16] = {};
  struct Bridge {
    std::size_t row, col, qubit;
  };
  std::vector<Bridge> bridges;
  Edges e;
  std::size_t q = 0;
  for (std::size_t r = 0; r < 7; ++r) {
    const std::size_t first = r == 6 ? 1 : 0;
    for (std::size_t j = 0; j < lengths[r]; ++j) {
      at[r][first + j] = q;
      if (j) e.emplace_back(q - 1, q);
      ++q;
    }
    if (r + 1 < 7)
      for (std::size_t k = 0; k < 4; ++k) bridges.push_back({r, (r % 2 ? 2 : 0) + 4 * k, q++});
  }
  for (const Bridge& b : bridges) {
    e.emplace_back(at[b.row][b.col], b.qubit);
    e.emplace_back(b.qubit, at[b.row + 1][b.col]);
  }
  return e;
}

struct Line {
  const char* name;
  double reserved = 0, filled = 0;
};

template <class V>
void add(Line& l, const V& v) {
  l.reserved += static_cast<double>(v.capacity() * sizeof(typename V::value_type));
  l.filled += static_cast<double>(v.size() * sizeof(typename V::value_type));
}

template <std::size_t W>
void run(std::size_t n, const Edges& edges, std::size_t steps, double theta, double cutoff_value, std::size_t threads) {
  using Store = engine::PartitionedStore<double, W>;
  using Key = algebra::BasisString<W>;
  // Circuit order: per step RZZ(-pi/2) on every edge, then RX(theta) on every qubit (bit 2q is
  // X on q, bit 2q+1 Z). The RZZ rotations commute and fold exactly into the Clifford frame, so
  // their order within a step does not change the run.
  engine::KeyLayers<double, W> layers;
  for (std::size_t s = 0; s < steps; ++s) {
    auto& zz = layers.emplace_back();
    for (const auto& [a, b] : edges) {
      Key g;
      g.set(2 * a + 1);
      g.set(2 * b + 1);
      zz.push_back({std::nullopt, g, -std::numbers::pi / 2});
    }
    auto& x = layers.emplace_back();
    for (std::size_t q = 0; q < n; ++q) x.push_back({std::nullopt, Key::single_bit(2 * q), theta});
  }
  // Processing order: last layer first, last gate first.
  std::reverse(layers.begin(), layers.end());
  for (auto& layer : layers) std::reverse(layer.begin(), layer.end());
  const std::vector<std::pair<Key, double>> terms = {{Key::single_bit(2 * (n / 2) + 1), 1.0}};

  runtime::ThreadPool pool(threads);
  engine::EmitCutoff cutoff;
  cutoff.coeff_cutoff = cutoff_value;
  const double rss0 = peak_rss_bytes();
  const auto t0 = Clock::now();
  Store store = pool.run([&] {
    Store s = Store::with_inline_positions(n, threads, engine::numerical_inline_positions(n, std::nullopt));
    s.clifford_batching = true;
    s.template load_initial<PauliAlgebra>(terms, cutoff).check();
    // A run without noise or weight cutoff: per layer only the index widening, nothing per gate.
    struct Hooks {
      Store& store;
      void layer() { store.widen_inline_positions(); }
      int before_gate() const { return 0; }
      void after_gate(const engine::KeyGate<double, W>&, engine::GatePosition, engine::GateOutcome, int) {}
      void tick(std::uint64_t) {}
    } hooks{s};
    engine::run_gates<PauliAlgebra>(s, layers, cutoff, false, 0, hooks);
    return s;
  });
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rss = peak_rss_bytes() - rss0;
  const engine::PhaseStats st = store.phase_stats(store.partitions[0].index.max_inline());
  const double live = static_cast<double>(std::max<std::uint64_t>(store.live_terms(), 1));

  Line rows{"operator index rows"}, overflow{"operator index overflow keys"}, slots{"operator index slots"},
      coeffs{"coefficients"}, postings{"inverted index postings"}, parity{"inverted index parity"},
      scan{"scan scratch (words, rows)"}, pending{"pending lists"}, outboxes{"outboxes"},
      claim_outboxes{"claim outboxes"};
  std::size_t stride = 0;
  for (const auto& p : store.partitions) {
    using Pos = algebra::PositionT<W>;
    stride = p.index.stride();
    rows.reserved += static_cast<double>(p.index.row_capacity() * sizeof(Pos));
    rows.filled += static_cast<double>(p.index.rows().size() * sizeof(Pos));
    // Overflow keys and their per-64-row blocks (lengths only; the capacities are not exposed).
    const double of = static_cast<double>(p.index.overflow_count() * sizeof(Key)) +
                      static_cast<double>((p.index.n_rows() + 63) / 64 * 16);
    overflow.reserved += of;
    overflow.filled += of;
    slots.reserved += static_cast<double>(p.index.slot_count() * 8);
    slots.filled += static_cast<double>(p.index.slot_count() * 8);
    add(coeffs, p.coeffs);
    for (std::size_t k = 0; k < storage::InvertedIndex<W>::kPositions; ++k) {
      const auto& q = p.inverted.posting(k);
      const double used = static_cast<double>(q.rows().size_bytes() + q.bits().size_bytes());
      postings.reserved += static_cast<double>(sizeof(q) + q.heap_bytes());
      postings.filled += q.heap_bytes() != 0 ? static_cast<double>(sizeof(q)) + used : static_cast<double>(sizeof(q));
    }
    parity.reserved += static_cast<double>(p.inverted.parity().size() * 8);
    parity.filled += static_cast<double>(p.inverted.parity().size() * 8);
    add(scan, p.scan_words);
    add(scan, p.scan_rows);
    add(pending, p.pending_slot);
    add(pending, p.pending_rows);
    add(pending, p.pending_coeffs);
    add(pending, p.touched_pending);
    add(pending, p.claimed_scratch);
  }
  for (std::size_t s = 0; s < store.outboxes.size(); ++s)
    for (std::size_t d = 0; d < store.outboxes.size(); ++d) {
      add(outboxes, store.outboxes.at(s, d));
      add(claim_outboxes, store.claim_outboxes.at(s, d));
    }

  std::printf("%zu qubits, %zu threads: %llu live terms, %.3f s, %llu emitted (%.3g merges/s), %llu visited, "
              "inline positions %zu (row stride %zu), overflow rows %llu, sparse_key_bytes %.1f per term\n",
              n, threads, static_cast<unsigned long long>(st.terms), wall, static_cast<unsigned long long>(st.emitted),
              static_cast<double>(st.emitted) / wall, static_cast<unsigned long long>(st.visited),
              store.partitions[0].index.max_inline(), stride, static_cast<unsigned long long>(st.overflow_rows),
              static_cast<double>(store.sparse_key_bytes()) / live);
  std::printf("  %-30s %14s %14s\n", "bytes per live term", "reserved", "in use");
  Line total{"total"};
  for (const Line* l : {&rows, &overflow, &slots, &coeffs, &postings, &parity, &scan, &pending, &outboxes,
                        &claim_outboxes}) {
    std::printf("  %-30s %14.1f %14.1f\n", l->name, l->reserved / live, l->filled / live);
    total.reserved += l->reserved;
    total.filled += l->filled;
  }
  std::printf("  %-30s %14.1f %14.1f\n", total.name, total.reserved / live, total.filled / live);
  std::printf("  %-30s %14.1f\n", "peak memory growth of the run", rss / live);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "5x5";
  const std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1;
  const int steps = argc > 3 ? std::atoi(argv[3]) : 0;
  if (which == "5x5") {
    run<1>(25, lattice(5, 5), steps > 0 ? steps : 4, 0.7, 1e-5, threads);
  } else if (which == "heavy-hex") {
    const Edges e = heavy_hex();
    if (e.size() != 144) {
      std::fprintf(stderr, "heavy-hex layout has %zu edges, not 144\n", e.size());
      return 1;
    }
    run<4>(127, e, steps > 0 ? steps : 20, 0.7, 1e-4, threads);
  } else {
    std::fprintf(stderr, "usage: %s [5x5|heavy-hex] [threads] [steps]\n", argv[0]);
    return 2;
  }
  return 0;
}
