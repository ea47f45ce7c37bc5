/// The engine's partitioned term store: the general rotation step (scan and exchange rounds),
/// the cosine-only rotation, a truncation sweep, weight-table noise and the expectation, by
/// thread count (one partition per worker). Run with `make cpp-bench`; give the executable any
/// argument to run only the single-thread 24-qubit case (for a profiler).

#include <chrono>
#include <cstdio>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_store.h"
#include "core/runtime/pool.h"
#include "pauli/algebra.h"

namespace {

using namespace tarvex;
using pauli::PauliAlgebra;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// A generator of one or two Pauli factors on neighbouring qubits, as hardware-efficient
/// circuits have.
template <std::size_t W>
algebra::BasisString<W> local_generator(std::mt19937_64& rng, std::size_t n_qubits) {
  algebra::BasisString<W> g;
  const std::size_t q = rng() % (n_qubits - 1);
  const std::size_t span = 1 + rng() % 2;
  for (std::size_t j = 0; j < span; ++j) {
    const unsigned pauli = 1 + rng() % 3;
    if (pauli & 1) g.set(2 * (q + j));
    if (pauli & 2) g.set(2 * (q + j) + 1);
  }
  return g;
}

template <class C, std::size_t W>
void bench_run(std::size_t n_qubits, std::size_t threads, std::size_t gates, double cutoff_value) {
  using Store = engine::PartitionedStore<C, W>;
  runtime::ThreadPool pool(threads);
  std::mt19937_64 rng(7);
  auto store = Store::with_inline_positions(n_qubits, threads, engine::numerical_inline_positions(n_qubits, std::nullopt));
  // The observable: Z on every qubit.
  std::vector<std::pair<algebra::BasisString<W>, double>> terms;
  for (std::size_t q = 0; q < n_qubits; ++q) terms.emplace_back(algebra::BasisString<W>::single_bit(2 * q + 1), 1.0);
  engine::EmitCutoff cut;
  cut.coeff_cutoff = cutoff_value;
  if (!store.template load_initial<PauliAlgebra>(terms, cut).ok()) return;

  std::uniform_real_distribution<double> angle(0.1, 1.4);
  const auto t0 = Clock::now();
  std::uint64_t peak = 0;
  pool.run([&] {
    for (std::size_t g = 0; g < gates; ++g) {
      const auto ctx = PauliAlgebra::make_signed_gen_context<W>(local_generator<W>(rng, n_qubits), 1.0);
      if (!store.template general_rotation<PauliAlgebra>(ctx, angle(rng), cut).ok()) return;
      peak = std::max<std::uint64_t>(peak, store.live_terms());
    }
  });
  const double wall = seconds_since(t0);
  const engine::PhaseStats s = store.phase_stats(0);
  std::printf("  %-6s n=%-4zu threads=%-2zu gates=%-5zu peak terms=%-9llu visited=%-11llu %8.3f s  %7.1f M visits/s"
              "  (scan %.3f s, absorb %.3f s, claims %.3f s)\n",
              sizeof(C) == 4 ? "f32" : "f64", n_qubits, threads, gates, static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(s.visited), wall, s.visited / wall * 1e-6, s.scan_s, s.absorb_s,
              s.claims_s);

  // Per-layer maintenance and the read-out on the final store.
  std::vector<double> table(n_qubits + 1);
  for (std::size_t w = 0; w <= n_qubits; ++w) table[w] = std::exp(-0.01 * static_cast<double>(w));
  const auto t1 = Clock::now();
  pool.run([&] { store.template scale_by_weight<PauliAlgebra>(table); });
  const double noise = seconds_since(t1);
  const auto t2 = Clock::now();
  engine::EmitCutoff sweep;
  sweep.coeff_cutoff = cutoff_value * 2;
  pool.run([&] { (void)store.template reclaim<PauliAlgebra>(sweep); });
  const double swept = seconds_since(t2);
  const auto t3 = Clock::now();
  const double e = pool.run([&] { return store.template expectation<PauliAlgebra>({}); });
  const double expect = seconds_since(t3);
  const auto t4 = Clock::now();
  const auto ctx = PauliAlgebra::make_signed_gen_context<W>(algebra::BasisString<W>::single_bit(0), 1.0);
  pool.run([&] { store.template apply_rotation<PauliAlgebra>(ctx, std::cos(std::numbers::pi)); });
  const double cosine = seconds_since(t4);
  std::printf("         noise %.3f s, sweep %.3f s, expectation %.3f s (%.6g), cosine-only %.3f s on %llu terms\n",
              noise, swept, expect, e, cosine, static_cast<unsigned long long>(store.live_terms()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {  // any argument: the single-thread 24-qubit case alone, for profiling
    bench_run<double, 1>(24, 1, 400, 1e-4);
    return 0;
  }
  const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::vector<std::size_t> counts = {1, 2, 4, 8};
  std::erase_if(counts, [&](std::size_t t) { return t > hw; });
  std::printf("general rotation step, 24 qubits, coefficient cutoff 1e-4:\n");
  for (std::size_t t : counts) bench_run<double, 1>(24, t, 400, 1e-4);
  for (std::size_t t : counts) bench_run<float, 1>(24, t, 400, 1e-4);
  std::printf("general rotation step, 100 qubits (4 words), coefficient cutoff 1e-4:\n");
  for (std::size_t t : counts) bench_run<double, 4>(100, t, 800, 1e-4);
  return 0;
}
