/// Worker pool and term files: the cost of one broadcast and one loop over partitions as an
/// engine thread issues them (once per gate phase), a large fixed-tree reduction, and term-file
/// save, load and streaming throughput. Run with `make cpp-bench`.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/pool.h"
#include "core/io/streamer.h"
#include "core/io/term_io.h"
#include "pauli/string.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One counter per thread gives each broadcast index its own slot.
void bench_dispatch(std::size_t threads) {
  runtime::ThreadPool pool(threads);
  std::vector<std::uint64_t> partitions(threads, 0);
  constexpr int kRounds = 20000;
  double broadcast_us = 0, loop_us = 0, sum_us = 0;
  // All three loops are issued from inside pool.run, that is, from the thread that dispatches work
  // to the workers, as the engine does once per gate phase.
  pool.run([&] {
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) pool.broadcast([&](std::size_t i) { partitions[i] += i; });
    broadcast_us = seconds_since(t0) / kRounds * 1e6;
    t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) pool.for_each(partitions.size(), [&](std::size_t i) { partitions[i] += 1; });
    loop_us = seconds_since(t0) / kRounds * 1e6;
    t0 = Clock::now();
    double acc = 0;
    // -0.0 is the exact identity of addition, even for +0.0 operands. The term acc * 0 keeps the
    // accumulated sums used so the calls are not dropped.
    for (int r = 0; r < kRounds; ++r) acc += pool.sum(partitions.size(), [&](std::size_t i) { return -0.0 + double(partitions[i]); }, -0.0);
    sum_us = seconds_since(t0) / kRounds * 1e6 + acc * 0;
  });
  std::printf("dispatch  threads %2zu: broadcast %7.2f us, loop over partitions %7.2f us, partition sum %7.2f us\n",
              threads, broadcast_us, loop_us, sum_us);
}

void bench_reduce(std::size_t threads) {
  runtime::ThreadPool pool(threads);
  // Each of ten passes reduces 2^24 doubles (128 MiB) in chunks of 2^14 elements. The printed
  // check keeps the result live.
  const std::size_t n = 1 << 24;
  std::vector<double> x(n);
  std::mt19937_64 rng(1);
  for (auto& v : x) v = double(rng() % 1000) * 1e-3;
  auto t0 = Clock::now();
  double s = 0;
  for (int r = 0; r < 10; ++r)
    s += pool.reduce(n, -0.0, [&](std::size_t b, std::size_t e) {
      double acc = -0.0;
      for (std::size_t i = b; i < e; ++i) acc += x[i];
      return acc;
    }, [](double a, double b) { return a + b; }, 1 << 14);
  std::printf("reduce    threads %2zu: %.1f M elements/s (check %.3f)\n", threads, 10.0 * n / seconds_since(t0) / 1e6, s);
}

void bench_term_files(std::size_t n_terms, std::uint64_t n_qubits) {
  std::mt19937_64 rng(2);
  storage::TermMap<pauli::PauliString, double> terms;
  terms.reserve(n_terms);
  const std::size_t words = (n_qubits + 63) / 64;
  // try_emplace ignores a key already present, so the loop keeps drawing until n_terms distinct
  // strings exist. Each string has up to six factors.
  while (terms.size() < n_terms) {
    std::vector<std::uint64_t> x(words), z(words);
    for (int f = 0; f < 6; ++f) {
      const std::uint64_t q = rng() % n_qubits;
      const unsigned p = 1 + rng() % 3;
      // Qubit q sits in word q/64 at bit q%64; for example, qubit 70 is word 1, bit 6.
      if (p & 1) x[q / 64] |= std::uint64_t{1} << (q % 64);
      if (p & 2) z[q / 64] |= std::uint64_t{1} << (q % 64);
    }
    terms.try_emplace(pauli::PauliString::make(algebra::Bitset::from_slice(x), algebra::Bitset::from_slice(z), n_qubits), double(rng() % 1000) * 1e-3);
  }
  const std::string path = (std::filesystem::temp_directory_path() / "tarvex_pool_bench_terms.bin").string();
  auto t0 = Clock::now();
  io::save_terms_to_file(terms, path);
  const double save_s = seconds_since(t0);
  t0 = Clock::now();
  const auto loaded = io::load_terms_from_file<pauli::PauliString>(path);
  const double load_s = seconds_since(t0);
  t0 = Clock::now();
  auto st = io::TermStreamer<pauli::PauliString>::open(path);
  std::size_t streamed = 0;
  while (st.next()) ++streamed;
  const double stream_s = seconds_since(t0);
  const auto bytes = std::filesystem::file_size(path);
  // The temporary file is sized before removal, so the MB figure reflects what save wrote.
  std::filesystem::remove(path);
  std::printf("term file %zu terms, %llu qubits (%.1f MB): save %.2f M terms/s, load %.2f M terms/s, stream %.2f M terms/s (%zu, %zu)\n",
              n_terms, static_cast<unsigned long long>(n_qubits), bytes / 1e6, n_terms / save_s / 1e6, n_terms / load_s / 1e6,
              n_terms / stream_s / 1e6, loaded.size(), streamed);
}

}  // namespace

int main() {
  for (std::size_t t : {1u, 2u, 4u, 8u}) bench_dispatch(t);
  for (std::size_t t : {1u, 4u}) bench_reduce(t);
  bench_term_files(1'000'000, 100);
  return 0;
}
