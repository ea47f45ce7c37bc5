/*
 * Defines a two-argument simplify, prune without a tag, and count_monomials for every width from 1
 * to 64 through the TARVEX_FLUSH macro. simplify cuts each partition's coefficients into chunks
 * simplified in parallel, prune walks them one by one, and count_monomials sums per-coefficient
 * monomial counts.
 */
#include "surrogate/flush.h"

#include <algorithm>
#include <span>

#include "core/runtime/pool.h"
#include "surrogate/prune.h"
#include "surrogate/simplify.h"

namespace tarvex::surrogate {

template <std::size_t W>
void simplify(SymbolicStore<W>& store, std::size_t threads) {
  const std::size_t t = std::max<std::size_t>(threads, 1);
  store.with_coeffs_mut([t](std::span<SymbolicCoeff> coeffs) {
    const std::size_t n = coeffs.size();
    if (n == 0) return;
    // The chunk size rounds up. For example, n = 10 and t = 4 give chunk 3 and n_chunks 4, with
    // the last chunk holding only 1 coefficient.
    const std::size_t chunk = std::max<std::size_t>((n + t - 1) / t, 1);
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    runtime::ThreadPool::current().for_each(n_chunks, [&](std::size_t k) {
      const std::size_t begin = k * chunk;
      simplify_batch(coeffs.subspan(begin, std::min(chunk, n - begin)));
    });
  });
}

template <std::size_t W>
void prune(SymbolicStore<W>& store, std::optional<std::uint32_t> max_freq, std::optional<double> cutoff) {
  // With neither a frequency limit nor a cutoff there is nothing to prune, so the store is not
  // walked at all.
  if (!max_freq && !cutoff) return;
  store.with_coeffs_mut([&](std::span<SymbolicCoeff> coeffs) {
    // One scratch per partition job is reused across that partition's rows.
    PruneScratch scratch;
    for (SymbolicCoeff& c : coeffs) c.prune(max_freq, cutoff, scratch);
  });
}

template <std::size_t W>
u128 count_monomials(const SymbolicStore<W>& store) {
  return store.sum_coeffs([](const SymbolicCoeff& c) { return c.n_monomials(); });
}

// Each use of the macro emits all three functions at one width.
#define TARVEX_FLUSH(W)                                                                                  \
  template void simplify<W>(SymbolicStore<W>&, std::size_t);                                            \
  template void prune<W>(SymbolicStore<W>&, std::optional<std::uint32_t>, std::optional<double>);       \
  template u128 count_monomials<W>(const SymbolicStore<W>&);

TARVEX_FLUSH(1)
TARVEX_FLUSH(2)
TARVEX_FLUSH(4)
TARVEX_FLUSH(8)
TARVEX_FLUSH(16)
TARVEX_FLUSH(32)
TARVEX_FLUSH(64)

#undef TARVEX_FLUSH

}  // namespace tarvex::surrogate
