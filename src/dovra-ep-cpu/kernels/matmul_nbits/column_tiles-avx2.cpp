// AVX2 kernel of the int8 column tiles: unsigned-by-signed byte products
// summed in 32-bit lanes, one lane per column.
#include <immintrin.h>

#include <cstring>

#include "dovra-ep-cpu/kernels/matmul_nbits/column_tiles.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// Weights are 4-bit codes less their zero point (|w| <= 15), so a byte
// pair's products sum to at most 2 * 255 * 15 in 16 bits, and two steps' sums
// to 15,300: no step saturates or wraps, and every block dot is exact.
template <int R>
DOVRA_AVX2 void tile_rows(const Int8ColumnTiles& t, uint64_t g, const uint8_t* codes,
                          const float* ascales, float* out, uint64_t ld) {
  const __m256i ones = _mm256_set1_epi16(1);
  const uint64_t steps = t.bs / 4, kb = t.k_blocks;  // steps is even: bs >= 16
  const int8_t* wg = t.tiles.data() + g * t.group_bytes;
  __m256 acc[R][2];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    __m256i dot[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) dot[r][0] = dot[r][1] = _mm256_setzero_si256();
    const int8_t* w = wg + b * steps * 64;
    const uint8_t* a = codes + b * t.bs;
    for (uint64_t s = 0; s < steps; s += 2) {
      const __m256i* wv = reinterpret_cast<const __m256i*>(w + 64 * s);
      const __m256i w00 = _mm256_loadu_si256(wv), w01 = _mm256_loadu_si256(wv + 1);
      const __m256i w10 = _mm256_loadu_si256(wv + 2), w11 = _mm256_loadu_si256(wv + 3);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        int32_t four[2];
        std::memcpy(four, a + r * t.padded + 4 * s, 8);
        const __m256i a0 = _mm256_set1_epi32(four[0]), a1 = _mm256_set1_epi32(four[1]);
        const __m256i p0 = _mm256_add_epi16(_mm256_maddubs_epi16(a0, w00), _mm256_maddubs_epi16(a1, w10));
        const __m256i p1 = _mm256_add_epi16(_mm256_maddubs_epi16(a0, w01), _mm256_maddubs_epi16(a1, w11));
        dot[r][0] = _mm256_add_epi32(dot[r][0], _mm256_madd_epi16(p0, ones));
        dot[r][1] = _mm256_add_epi32(dot[r][1], _mm256_madd_epi16(p1, ones));
      }
    }
    const uint64_t at = (g * kb + b) * 16;
    const __m256 ws[2] = {_mm256_loadu_ps(t.scales.data() + at), _mm256_loadu_ps(t.scales.data() + at + 8)};
    const __m256i off[2] = {
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.offsets.data() + at)),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.offsets.data() + at + 8))};
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 as = _mm256_set1_ps(ascales[r * kb + b]);
      for (int h = 0; h < 2; ++h) {
        const __m256 v = _mm256_cvtepi32_ps(_mm256_sub_epi32(dot[r][h], off[h]));
        acc[r][h] = _mm256_add_ps(acc[r][h], _mm256_mul_ps(_mm256_mul_ps(as, ws[h]), v));
      }
    }
  }
  const uint64_t cols = t.n - 16 * g < 16 ? t.n - 16 * g : 16;
  for (int r = 0; r < R; ++r) {
    if (cols == 16) {
      _mm256_storeu_ps(out + r * ld, acc[r][0]);
      _mm256_storeu_ps(out + r * ld + 8, acc[r][1]);
      continue;
    }
    float lanes[16];
    _mm256_storeu_ps(lanes, acc[r][0]);
    _mm256_storeu_ps(lanes + 8, acc[r][1]);
    std::memcpy(out + r * ld, lanes, cols * sizeof(float));
  }
}

}  // namespace

DOVRA_AVX2 void int8_column_tile_rows_avx2(const Int8ColumnTiles& t, uint64_t g,
                                           const uint8_t* codes, const float* ascales,
                                           uint64_t rows, float* out, uint64_t ld) {
  switch (rows) {
    case 1: return tile_rows<1>(t, g, codes, ascales, out, ld);
    case 2: return tile_rows<2>(t, g, codes, ascales, out, ld);
    case 3: return tile_rows<3>(t, g, codes, ascales, out, ld);
    default: return tile_rows<4>(t, g, codes, ascales, out, ld);
  }
}

}  // namespace dovra::ep_cpu::nbits
