#include "core/storage/byte_positions.h"

#include <bit>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TARVEX_COMPRESS_BYTES 1
#endif

namespace tarvex::storage {

#ifdef TARVEX_COMPRESS_BYTES

bool compress_positions_available() noexcept {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
  }();
  return available && !detail::bytewise_positions.load(std::memory_order_relaxed);
}

[[gnu::target("avx512f,avx512bw,avx512vbmi2")]] std::size_t compress_positions(const std::uint64_t* words,
                                                                             std::size_t n_words,
                                                                             std::uint8_t* out) noexcept {
  // Byte i of `at` is i: compressing it under a word's bits lists that word's positions.
  __m512i at = _mm512_set_epi64(0x3F3E3D3C3B3A3938ll, 0x3736353433323130ll, 0x2F2E2D2C2B2A2928ll,
                                0x2726252423222120ll, 0x1F1E1D1C1B1A1918ll, 0x1716151413121110ll,
                                0x0F0E0D0C0B0A0908ll, 0x0706050403020100ll);
  const __m512i step = _mm512_set1_epi8(64);
  std::size_t n = 0;
  for (std::size_t j = 0; j < n_words; ++j) {
    const std::uint64_t w = words[j];
    const unsigned c = static_cast<unsigned>(std::popcount(w));
    const __mmask64 keep = c == 64 ? ~__mmask64{0} : (__mmask64{1} << c) - 1;
    _mm512_mask_storeu_epi8(out + n, keep, _mm512_maskz_compress_epi8(w, at));
    n += c;
    at = _mm512_add_epi8(at, step);
  }
  return n;
}

#else

bool compress_positions_available() noexcept { return false; }

std::size_t compress_positions(const std::uint64_t*, std::size_t, std::uint8_t*) noexcept { return 0; }

#endif

}  // namespace tarvex::storage
