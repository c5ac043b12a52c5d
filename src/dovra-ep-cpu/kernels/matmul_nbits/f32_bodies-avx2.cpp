// AVX2 and AVX-512 forms of the 4-bit f32 block dots, and the eight-column
// AVX2 form of the 8-bit f32 body over tiles. A 16-byte group
// unpacks to its 32 codes in element order: low and high nibbles
// interleaved byte by byte, then widened eight or sixteen at a time.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/matmul_nbits/f32_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_simd.hpp"
#include "dovra-ep-cpu/kernels/reduce/rows8-avx2.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))
#define DOVRA_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl")))

namespace {

DOVRA_AVX2 inline __m256 codes8(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

}  // namespace

DOVRA_AVX2 float int4_f32_block_dot_avx2(const uint8_t* bytes, const float* x, uint64_t bs) {
  __m256 acc = _mm256_setzero_ps();
  for (uint64_t g = 0; g < bs / 32; ++g) {
    __m128i first, second;
    simd::unpack_element_order(bytes + 16 * g, first, second);
    const float* xg = x + 32 * g;
    acc = _mm256_fmadd_ps(codes8(first), _mm256_loadu_ps(xg), acc);
    acc = _mm256_fmadd_ps(codes8(_mm_srli_si128(first, 8)), _mm256_loadu_ps(xg + 8), acc);
    acc = _mm256_fmadd_ps(codes8(second), _mm256_loadu_ps(xg + 16), acc);
    acc = _mm256_fmadd_ps(codes8(_mm_srli_si128(second, 8)), _mm256_loadu_ps(xg + 24), acc);
  }
  return simd::fold_lanes8(acc);
}

DOVRA_AVX2 float int4_f32_column_avx2(const Int4F32Env& env, const uint8_t* row, const uint8_t* zp,
                                      float acc) {
  return int4_f32_column<int4_f32_block_dot_avx2>(env, row, zp, acc);
}

DOVRA_AVX512 float int4_f32_block_dot_avx512(const uint8_t* bytes, const float* x, uint64_t bs) {
  __m512 acc = _mm512_setzero_ps();
  for (uint64_t g = 0; g < bs / 32; ++g) {
    __m128i first, second;
    simd::unpack_element_order(bytes + 16 * g, first, second);
    const float* xg = x + 32 * g;
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(first)), _mm512_loadu_ps(xg), acc);
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(second)),
                          _mm512_loadu_ps(xg + 16), acc);
  }
  // m_j = l_j + l_j+8, then the 8-lane tree: (h0 + h2) + (h1 + h3).
  const __m256 m = _mm256_add_ps(_mm512_castps512_ps256(acc),
                                 _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
  return simd::fold_lanes8(m);
}

DOVRA_AVX512 float int4_f32_column_avx512(const Int4F32Env& env, const uint8_t* row,
                                          const uint8_t* zp, float acc) {
  return int4_f32_column<int4_f32_block_dot_avx512>(env, row, zp, acc);
}

namespace {

// Eight weight bytes as f32 lanes.
DOVRA_AVX2 inline __m256 bytes8(const uint8_t* w) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))));
}

// lane16_dot of eight columns (column c at w + c * len) for a len that is a
// positive multiple of 16: lanes 0-7 and 8-15 of each column in two vectors, each
// lane from 0 adding its rounded products group by group, then per column
// the sixteen lanes in index order (after a transpose, one column a lane)
// and the empty tail's 0.
DOVRA_AVX2 inline __m256 lane16_dots8(const uint8_t* w, uint64_t len, const float* x) {
  // The lanes start from their first products rather than 0 + them: that
  // add only turns -0 into +0, which the in-order sum's last step (adding
  // the empty tail's +0) does for the one case it shows, every lane a zero.
  __m256 lo[8], hi[8];
  {
    const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      lo[c] = _mm256_mul_ps(bytes8(w + c * len), x0);
      hi[c] = _mm256_mul_ps(bytes8(w + c * len + 8), x1);
    }
  }
  for (uint64_t t = 16; t < len; t += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + t), x1 = _mm256_loadu_ps(x + t + 8);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      lo[c] = _mm256_add_ps(lo[c], _mm256_mul_ps(bytes8(w + c * len + t), x0));
      hi[c] = _mm256_add_ps(hi[c], _mm256_mul_ps(bytes8(w + c * len + t + 8), x1));
    }
  }
  rows8::transpose(lo);
  rows8::transpose(hi);
  __m256 d = lo[0];
  for (int l = 1; l < 8; ++l) d = _mm256_add_ps(d, lo[l]);
  for (int l = 0; l < 8; ++l) d = _mm256_add_ps(d, hi[l]);
  return _mm256_add_ps(d, _mm256_setzero_ps());
}

}  // namespace

DOVRA_AVX2 void gemv_u8_f32_tiles_avx2(const U8F32Env& env, uint64_t first, float* out,
                                       uint64_t count) {
  const uint64_t kb = env.k_blocks, bs = env.bs;
  for (uint64_t c0 = 0; c0 < count; c0 += 8) {
    const uint64_t n0 = first + c0;
    const uint8_t* tile = env.weights.data() + n0 * env.k;
    const float* ws_row = env.scales.data() + n0 * kb;
    __m256 acc = _mm256_setzero_ps();
    for (uint64_t i = 0; i < kb; ++i) {
      const uint64_t start = i * bs;
      const uint64_t len = block_valid(i, bs, env.k);
      const uint8_t* blk = tile + start * 8;
      __m256 d;
      if (len % 16 == 0) {
        d = lane16_dots8(blk, len, env.x.data() + start);
      } else {
        alignas(32) float dots[8];
        for (int c = 0; c < 8; ++c) dots[c] = lane16_dot(blk + c * len, env.x.data() + start, len);
        d = _mm256_load_ps(dots);
      }
      const __m256 ws = _mm256_loadu_ps(ws_row + 8 * i);
      __m256 off;
      if (!env.offsets.empty()) off = _mm256_loadu_ps(env.offsets.data() + n0 * kb + 8 * i);
      else if (env.zero_points.empty()) off = _mm256_mul_ps(ws, _mm256_set1_ps(128.0f));
      else off = _mm256_mul_ps(ws, bytes8(env.zero_points.data() + n0 * kb + 8 * i));
      const __m256 scaled = _mm256_mul_ps(d, ws);
      acc = _mm256_add_ps(acc, _mm256_sub_ps(scaled, _mm256_mul_ps(off, _mm256_set1_ps(env.xsum[i]))));
    }
    _mm256_storeu_ps(out + c0, acc);
  }
}

}  // namespace dovra::ep_cpu::nbits
