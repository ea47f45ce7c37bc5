/// The whole surrogate build, by thread count (one partition per worker): a parametrised kicked
/// Ising chain back-propagated symbolically with a frequency and a coefficient limit, then one
/// evaluation of the compiled model. Reports the build's wall time and its scan and exchange
/// phases. Run with `make cpp-bench`; give the executable any argument to run only the
/// single-thread case (for a profiler).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/runtime/pool.h"
#include "surrogate/engine.h"

namespace {

using namespace tarvex;
using namespace tarvex::surrogate;
using Clock = std::chrono::steady_clock;

pauli::PauliString pauli(std::uint64_t x, std::uint64_t z, std::uint64_t n) {
  const std::uint64_t xs[] = {x}, zs[] = {z};
  return pauli::PauliString::make(algebra::Bitset::from_slice(xs), algebra::Bitset::from_slice(zs), n);
}

void bench_build(std::size_t threads, std::uint64_t n, std::size_t steps, std::uint64_t max_freq) {
  using Term = pauli::PauliString;
  // Each step: ZZ on every neighbouring pair (parameter 2s), then X on every qubit (2s + 1).
  Layers<Term> layers;
  for (std::size_t s = 0; s < steps; ++s) {
    auto& zz = layers.emplace_back();
    for (std::uint64_t q = 0; q + 1 < n; ++q)
      zz.push_back({std::nullopt, pauli(0, 3ull << q, n), GateParam::symbolic(static_cast<std::uint32_t>(2 * s))});
    auto& x = layers.emplace_back();
    for (std::uint64_t q = 0; q < n; ++q)
      x.push_back({std::nullopt, pauli(1ull << q, 0, n), GateParam::symbolic(static_cast<std::uint32_t>(2 * s + 1))});
  }
  std::reverse(layers.begin(), layers.end());
  for (auto& layer : layers) std::reverse(layer.begin(), layer.end());
  const std::vector<std::pair<Term, double>> terms = {{pauli(0, 1ull << (n / 2), n), 1.0}};

  runtime::ThreadPool pool(threads);
  policy::TruncationConfig cfg;
  cfg.frequency = max_freq;
  cfg.coefficient = 1e-6;
  cfg.simplify = true;
  BuildSettings settings;
  settings.n_units = n;
  settings.width = algebra::width_for_units(n);
  settings.truncation = &cfg;
  settings.n_params = 2 * steps;
  settings.pool = &pool;
  const auto t0 = Clock::now();
  const BuildOutput out = build<pauli::PauliEngineTraits>(terms, layers, settings);
  const double build_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::vector<double> params(2 * steps, 0.3);
  std::printf(
      "threads %2zu  terms %7llu  monomials %10llu  tape %8zu  build %7.3f s  scan %6.3f s  absorb %6.3f s  "
      "(value %.6f)\n",
      threads, static_cast<unsigned long long>(out.phase_stats.terms),
      static_cast<unsigned long long>(out.gates.empty() ? 0 : out.gates.back().monomials), out.model.tape().size(),
      build_s, out.phase_stats.scan_s, out.phase_stats.absorb_s, out.model.evaluate(params));
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    bench_build(1, 20, 4, 20);
    return 0;
  }
  const std::size_t hw = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  for (std::size_t t = 1; t <= hw; t *= 2) bench_build(t, 20, 4, 20);
  return 0;
}
