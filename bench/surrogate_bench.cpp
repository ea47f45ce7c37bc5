/// The surrogate model's symbolic side, by thread count (one partition per worker): per-gate
/// flushes (simplification, frequency pruning, monomial count) of a store whose coefficients
/// grow by symbolic rotations and merges, then compilation, single and batch evaluation, and the
/// model file. Run with `make cpp-bench`; give the executable any argument to run only the
/// single-thread case (for a profiler).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "core/engine/partitioned_store.h"
#include "core/runtime/pool.h"
#include "pauli/algebra.h"
#include "surrogate/compile.h"
#include "surrogate/flush.h"
#include "surrogate/model.h"

namespace {

using namespace tarvex;
using namespace tarvex::surrogate;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void bench_run(std::size_t threads, std::size_t rows_per_partition, std::size_t gates, std::uint32_t max_freq) {
  runtime::ThreadPool pool(threads);
  std::mt19937_64 rng(11);
  auto store = SymbolicStore<1>::with_inline_positions(32, threads, engine::surrogate_inline_positions(32));
  // Z-only keys, so every term survives the compilation against |0...0>.
  while (store.live_terms() < rows_per_partition * threads) {
    algebra::BasisString<1> k;
    for (int q = 0; q < 32; ++q)
      if (rng() % 4 == 0) k.set(2 * q + 1);
    (void)store.add(k, SymbolicCoeff::constant(1.0));
  }

  double rotate_s = 0.0, flush_s = 0.0;
  u128 monomials = 0;
  pool.run([&] {
    for (std::size_t g = 0; g < gates; ++g) {
      const GateParam param = GateParam::symbolic(static_cast<std::uint32_t>(g));
      auto t0 = Clock::now();
      // A rotation touching a third of the rows, its branches merged into other rows of the
      // same partition (the exchange's effect, without its routing).
      pool.broadcast([&](std::size_t i) {
        auto& cs = store.partitions[i].coeffs;
        std::mt19937_64 local(g * 1000 + i);
        std::vector<std::pair<std::size_t, SymbolicCoeff>> branches;
        for (std::size_t r = 0; r < cs.size(); ++r)
          if (local() % 3 == 0) branches.emplace_back(local() % cs.size(), SymbolicCoeff::apply_rotation(cs[r], param, {0.0, local() % 2 ? 1.0 : -1.0}));
        for (auto& [t, b] : branches) cs[t].add_assign(std::move(b));
      });
      rotate_s += seconds_since(t0);
      t0 = Clock::now();
      surrogate::simplify(store, threads);
      surrogate::prune(store, max_freq, 1e-12);
      monomials = surrogate::count_monomials(store);
      flush_s += seconds_since(t0);
    }
  });

  auto t0 = Clock::now();
  surrogate::CompiledTerms ct = pool.run([&] { return surrogate::compile<pauli::PauliAlgebra, 1>(store, 32, {}); });
  const double compile_s = seconds_since(t0);
  const SurrogateModel model(std::move(ct.terms), std::move(ct.tape), gates);

  std::vector<std::vector<double>> sets(2000, std::vector<double>(gates));
  std::uniform_real_distribution<double> angle(-3.1, 3.1);
  for (auto& s : sets)
    for (double& x : s) x = angle(rng);
  t0 = Clock::now();
  double sink = 0.0;
  pool.run([&] {
    for (int k = 0; k < 20; ++k) sink += model.evaluate(sets[k]);
  });
  const double single_s = seconds_since(t0) / 20;
  t0 = Clock::now();
  const std::vector<double> values = pool.run([&] { return model.evaluate_batch(sets); });
  const double batch_s = seconds_since(t0);

  const std::string path = (std::filesystem::temp_directory_path() / "tarvex_surrogate_bench.txsm").string();
  t0 = Clock::now();
  pool.run([&] { model.save(path); });
  const double save_s = seconds_since(t0);
  t0 = Clock::now();
  const SurrogateModel back = pool.run([&] { return SurrogateModel::load(path); });
  const double load_s = seconds_since(t0);
  const auto bytes = std::filesystem::file_size(path);
  std::filesystem::remove(path);

  std::printf(
      "threads %2zu  terms %7zu  monomials %9llu  tape %8zu  rotate %6.3f s  flush %6.3f s  compile %6.3f s  "
      "evaluate %8.3f ms  batch(2000) %6.3f s  save %6.3f s  load %6.3f s  file %5.1f MB  (%g)\n",
      threads, model.terms().size(), static_cast<unsigned long long>(monomials), model.tape().size(), rotate_s, flush_s,
      compile_s, single_s * 1e3, batch_s, save_s, load_s, static_cast<double>(bytes) / 1e6,
      sink + values[0] + static_cast<double>(back.terms().size()));
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {  // one single-thread case, for a profiler
    bench_run(1, 20000, 12, 6);
    return 0;
  }
  const std::size_t hw = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  for (std::size_t t = 1; t <= hw; t *= 2) bench_run(t, 20000 / t, 12, 6);
  return 0;
}
