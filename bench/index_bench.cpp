/// Operator index, inverted index and Clifford frame: lookup and insert cost, allocations during
/// lookups, the anticommuting-row query against a full row scan, and the cost of one frame fold
/// by register size. Run with `make cpp-bench`.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "core/algebra/tableau.h"
#include "core/storage/inverted_index.h"
#include "core/storage/operator_index.h"
#include "pauli/algebra.h"

namespace {
// Every heap allocation in the program passes through the replaced operator new below and bumps
// this counter. Relaxed ordering is enough because only the totals read before and after the
// lookup loops are compared.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Replacing the global operator new makes allocations countable, so bench_lookups can report how
// many happen inside its lookup loops. A zero-byte request is rounded up to one byte so that
// malloc does not return null and trigger the bad_alloc throw.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes release through free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// Keys of a few Pauli factors on random qubits of an n-qubit register.
template <std::size_t W>
algebra::BasisString<W> random_key(std::mt19937_64& rng, std::size_t n_qubits, std::size_t max_factors) {
  algebra::BasisString<W> k;
  // The key gets between 1 and max_factors factors. Factors may land on the same qubit and OR
  // their bits together, so the finished key can hold fewer than f factors.
  const std::size_t f = 1 + rng() % max_factors;
  for (std::size_t j = 0; j < f; ++j) {
    const std::size_t q = rng() % n_qubits;
    // A value of 1 to 3 is never identity. Bit 0 sets the even bit 2q and bit 1 sets the odd bit
    // 2q+1, so 3 sets both bits.
    const unsigned pauli = 1 + rng() % 3;
    if (pauli & 1) k.set(2 * q);
    if (pauli & 2) k.set(2 * q + 1);
  }
  return k;
}

template <std::size_t W>
void bench_lookups(std::size_t n_rows, std::size_t inline_hint) {
  std::mt19937_64 rng(1);
  // A key of W words holds 32*W qubits at two bits each. Stored keys use only qubits 0 to 32W-2,
  // so bit 64W-1 never appears in a stored key. For example, W=1 gives stored qubits 0..30 and a
  // miss bit of 63.
  const std::size_t n_qubits = 32 * W - 1;  // the last qubit marks the misses
  std::vector<algebra::BasisString<W>> keys, misses;
  std::vector<std::uint64_t> hashes, miss_hashes;
  storage::OperatorIndex<W> idx(inline_hint);
  auto t0 = Clock::now();
  while (keys.size() < n_rows) {
    const auto k = random_key<W>(rng, n_qubits, 8);
    const std::uint64_t h = k.hash_value();
    // Duplicates are skipped, so the loop ends with exactly n_rows distinct keys.
    if (idx.find_with_hash(k, h)) continue;
    const auto r = idx.push(k);
    // The fingerprint is registered under the same hash that find_with_hash later receives; a
    // lookup finds the row through this registration.
    idx.register_fingerprint(*r, h);
    keys.push_back(k);
    hashes.push_back(h);
  }
  const double insert_s = seconds_since(t0);
  while (misses.size() < n_rows) {
    auto k = random_key<W>(rng, n_qubits, 8);
    k.set(64 * W - 1);  // qubit outside the keys' range: never stored
    misses.push_back(k);
    miss_hashes.push_back(k.hash_value());
  }
  // Hits in random row order (as a merge meets them), read from a contiguous copy so that
  // the bench's own arrays are not what misses the cache.
  std::vector<std::pair<algebra::BasisString<W>, std::uint64_t>> hits(n_rows);
  {
    std::vector<std::uint32_t> order(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i = 0; i < n_rows; ++i) hits[i] = {keys[order[i]], hashes[order[i]]};
  }

  // The baseline is read after every bench vector is built, so the difference counts only
  // allocations made inside find_with_hash.
  const std::uint64_t a0 = g_allocations.load();
  std::uint64_t found = 0;
  t0 = Clock::now();
  // Summing into found keeps the lookups from being discarded. Misses cannot match any stored key,
  // so the printed total should equal n_rows.
  for (const auto& [k, h] : hits) found += idx.find_with_hash(k, h).has_value();
  const double hit_s = seconds_since(t0);
  t0 = Clock::now();
  for (std::size_t i = 0; i < n_rows; ++i) found += idx.find_with_hash(misses[i], miss_hashes[i]).has_value();
  const double miss_s = seconds_since(t0);
  const std::uint64_t allocs = g_allocations.load() - a0;

  // Replay the misses' probe sequences on the slot table: slots read, and rows that a lookup
  // would have to read (fingerprint matches only).
  std::uint64_t probes = 0, row_reads = 0;
  const auto slots = idx.slots();
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::uint32_t f = algebra::fingerprint_of(miss_hashes[i]);
    // The replay mirrors linear probing: it starts at probe_start(f), steps one slot at a time and
    // stops at the first empty slot. The mask wraps correctly only because the slot count is a
    // power of two.
    for (std::size_t j = storage::probe_start(f) & (slots.size() - 1);; j = (j + 1) & (slots.size() - 1)) {
      ++probes;
      if (slots[j].empty()) break;
      // Only a fingerprint match forces a lookup to read and compare the full row key.
      row_reads += slots[j].fingerprint == f;
    }
  }
  std::printf("W=%-2zu rows=%zu inline=%zu overflow=%zu slots=%zu | insert %.1f ns | hit %.1f ns | miss %.1f ns "
              "(%.2f slots, %.5f rows read per miss) | allocations during lookups %llu | found %llu\n",
              W, n_rows, idx.max_inline(), idx.overflow_count(), idx.slot_count(), 1e9 * insert_s / n_rows,
              1e9 * hit_s / n_rows, 1e9 * miss_s / n_rows, double(probes) / n_rows, double(row_reads) / n_rows,
              static_cast<unsigned long long>(allocs), static_cast<unsigned long long>(found));
}

template <std::size_t W>
void bench_combine(std::size_t n_rows) {
  std::mt19937_64 rng(2);
  const std::size_t n_qubits = 32 * W;
  storage::OperatorIndex<W> idx(8);
  storage::InvertedIndex<W> inv;
  while (idx.n_rows() < n_rows) {
    const auto k = random_key<W>(rng, n_qubits, 6);
    const std::uint64_t h = k.hash_value();
    if (idx.find_with_hash(k, h)) continue;
    idx.register_fingerprint(*idx.push(k), h);
  }
  auto t0 = Clock::now();
  // The posting lists are built from the finished operator index in one pass, and that pass is
  // what the sync time measures.
  inv.sync_to(idx);
  const double sync_s = seconds_since(t0);

  std::size_t dense = 0, entries = 0;
  for (std::size_t p = 0; p < 64 * W; ++p) {
    const auto& post = inv.posting(p);
    dense += post.dense();
    // A dense posting stores a bitmask rather than row numbers, so only sparse postings add to the
    // entry count.
    entries += post.dense() ? 0 : post.rows().size();
  }
  std::vector<std::uint64_t> out;
  const int reps = 50;
  std::uint64_t via_index = 0, via_scan = 0;
  double combine_s = 0, scan_s = 0;
  for (int rep = 0; rep < reps; ++rep) {
    const auto g = random_key<W>(rng, n_qubits, 2);  // a one- or two-qubit rotation
    const auto ctx = pauli::PauliAlgebra::make_signed_gen_context<W>(g, 1.0);
    t0 = Clock::now();
    // The result arrives as bitmask words over rows. Popcount turns it into a row count that the
    // full scan over all rows must reproduce.
    inv.template anticommuting<pauli::PauliAlgebra>(ctx, out);
    for (std::uint64_t w : out) via_index += static_cast<std::uint64_t>(std::popcount(w));
    combine_s += seconds_since(t0);
    t0 = Clock::now();
    for (std::size_t r = 0; r < idx.n_rows(); ++r)
      via_scan += pauli::PauliAlgebra::anticommutes(ctx, idx.row(static_cast<std::uint32_t>(r)));
    scan_s += seconds_since(t0);
  }
  // Only the totals are compared, so "yes" means equal counts summed over all 50 generators.
  std::printf("W=%-2zu rows=%zu | sync %.1f ms (%zu dense postings, %zu sparse entries) | anticommuting rows: "
              "postings %.3f ms, full scan %.3f ms per generator | agree %s\n",
              W, n_rows, 1e3 * sync_s, dense, entries, 1e3 * combine_s / reps, 1e3 * scan_s / reps,
              via_index == via_scan ? "yes" : "NO");
}

template <std::size_t W>
void bench_fold(std::size_t n_units) {
  std::mt19937_64 rng(3);
  using Tab = algebra::CliffordTableau<W>;
  Tab frame(n_units);
  const int gates = 200;
  double build_s = 0, fold_s = 0;
  for (int i = 0; i < gates; ++i) {
    algebra::BasisString<W> g;  // a one- or two-qubit Clifford rotation
    const std::size_t q = rng() % n_units;
    // The first factor is X or Z on qubit q. Half the time an X is added on the next qubit,
    // wrapping from the last unit to unit 0.
    g.set(2 * q + rng() % 2);
    if (rng() % 2) g.set(2 * ((q + 1) % n_units));
    auto t0 = Clock::now();
    // A quarter turn keeps the rotation Clifford, so it can be expressed as a tableau and folded
    // into the frame.
    const Tab t = Tab::template from_rotation<pauli::PauliAlgebra>(n_units, g, std::numbers::pi / 2);
    build_s += seconds_since(t0);
    t0 = Clock::now();
    // Composing costs the same however many terms a store holds, which is why the report divides
    // only by units.
    frame.template compose<pauli::PauliAlgebra>(t);
    fold_s += seconds_since(t0);
  }
  build_s /= gates;
  fold_s /= gates;
  std::printf("W=%-2zu units=%-5zu | build %.1f us + fold %.1f us per gate (%.1f ns per unit), whatever the "
              "number of terms\n",
              W, n_units, 1e6 * build_s, 1e6 * fold_s, 1e9 * (build_s + fold_s) / n_units);
}

}  // namespace

int main() {
  std::puts("-- operator index: push + register, lookups (random order)");
  bench_lookups<1>(1'000'000, 10);
  bench_lookups<2>(1'000'000, 10);
  bench_lookups<8>(1'000'000, 4);  // many overflow rows
  std::puts("-- inverted index: rows anticommuting with a 1-2 qubit generator");
  bench_combine<1>(1'000'000);
  bench_combine<8>(1'000'000);
  bench_combine<32>(200'000);
  std::puts("-- Clifford frame: one quarter-turn fold");
  bench_fold<2>(64);
  bench_fold<8>(256);
  bench_fold<32>(1024);
  bench_fold<64>(2048);
  return 0;
}
