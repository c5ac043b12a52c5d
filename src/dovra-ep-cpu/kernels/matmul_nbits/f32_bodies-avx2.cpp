// AVX2 and AVX-512 forms of the 4-bit f32 block dots. A 16-byte group
// unpacks to its 32 codes in element order: low and high nibbles
// interleaved byte by byte, then widened eight or sixteen at a time.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/matmul_nbits/f32_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_simd.hpp"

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

}  // namespace dovra::ep_cpu::nbits
