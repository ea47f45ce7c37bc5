#include "core/storage/byte_positions.h"

#include <bit>

#if defined(__x86_64__) && defined(__GNUC__)
// The intrinsics start some results from a deliberately undefined register, which GCC 12
// reports as uninitialised once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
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

[[gnu::target("avx512f,avx512bw")]] void expand_positions(const std::uint8_t* positions, std::size_t m,
                                                         std::size_t n_words, std::uint64_t* words) noexcept {
  // Lanes past m read as 255: a shift by 255 (or by 191) leaves no bit in either word.
  const __mmask64 lanes = m >= 32 ? __mmask64{0xFFFFFFFFu} : (__mmask64{1} << m) - 1;
  const __m512i bytes = _mm512_mask_loadu_epi8(_mm512_set1_epi8(-1), lanes, positions);
  const __m128i lo = _mm512_castsi512_si128(bytes);
  const __m128i hi = _mm512_extracti32x4_epi32(bytes, 1);
  const __m512i at[4] = {_mm512_cvtepu8_epi64(lo), _mm512_cvtepu8_epi64(_mm_srli_si128(lo, 8)),
                         _mm512_cvtepu8_epi64(hi), _mm512_cvtepu8_epi64(_mm_srli_si128(hi, 8))};
  const __m512i one = _mm512_set1_epi64(1);
  // A shift by 64 or more gives 0: each position lands in the one word it belongs to.
  __m512i w0 = _mm512_or_si512(_mm512_or_si512(_mm512_sllv_epi64(one, at[0]), _mm512_sllv_epi64(one, at[1])),
                               _mm512_or_si512(_mm512_sllv_epi64(one, at[2]), _mm512_sllv_epi64(one, at[3])));
  words[0] = static_cast<std::uint64_t>(_mm512_reduce_or_epi64(w0));
  if (n_words == 2) {
    const __m512i k64 = _mm512_set1_epi64(64);
    __m512i w1 = _mm512_or_si512(
        _mm512_or_si512(_mm512_sllv_epi64(one, _mm512_sub_epi64(at[0], k64)),
                        _mm512_sllv_epi64(one, _mm512_sub_epi64(at[1], k64))),
        _mm512_or_si512(_mm512_sllv_epi64(one, _mm512_sub_epi64(at[2], k64)),
                        _mm512_sllv_epi64(one, _mm512_sub_epi64(at[3], k64))));
    words[1] = static_cast<std::uint64_t>(_mm512_reduce_or_epi64(w1));
  }
}

#else

bool compress_positions_available() noexcept { return false; }

void expand_positions(const std::uint8_t*, std::size_t, std::size_t, std::uint64_t*) noexcept {}

std::size_t compress_positions(const std::uint64_t*, std::size_t, std::uint8_t*) noexcept { return 0; }

#endif

}  // namespace tarvex::storage
