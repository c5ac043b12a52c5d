// AVX2 micro-kernels of the four-wide 4-bit bodies. The panel form loads
// each activation group once for its columns; the rows form unpacks each
// weight group once for its rows. Arithmetic as in the twin.
#include <immintrin.h>

#include <algorithm>

#include "dovra-ep-cpu/kernels/matmul_nbits/int4_panels.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_simd.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))
#define DOVRA_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

namespace {

// The 32 codes of a 16-byte group as four 8-lane f32 vectors.
DOVRA_AVX2_INLINE void unpack_group(const uint8_t* bytes, __m256* c) {
  __m128i first, second;
  simd::unpack_element_order(bytes, first, second);
  c[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(first));
  c[1] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(first, 8)));
  c[2] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(second));
  c[3] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(second, 8)));
}

DOVRA_AVX2_INLINE void load_group(const float* x, __m256* v) {
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) v[q] = _mm256_loadu_ps(x + 8 * q);
}

DOVRA_AVX2_INLINE __m256 fma4(const __m256* c, const __m256* x, __m256 acc) {
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) acc = _mm256_fmadd_ps(c[q], x[q], acc);
  return acc;
}

// One whole vector block for every output: block dots, then onto the lanes.
template <bool SharedRow, int count>
DOVRA_AVX2_INLINE void vector_block(const Int4PanelOutput* outs, uint64_t i,
                                    uint64_t bs, const float* s, __m256* lanes) {
  __m256 blk[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  const uint64_t start = i * bs;
  for (uint64_t g = 0; g < bs / 32; ++g) {
    const uint64_t at = start + 32 * g;
    __m256 c[4], x[4];
    if constexpr (SharedRow) {
      load_group(outs[0].x + at, x);
#pragma GCC unroll 4
      for (int o = 0; o < count; ++o) {
        unpack_group(outs[o].weights + at / 2, c);
        blk[o] = fma4(c, x, blk[o]);
      }
    } else {
      unpack_group(outs[0].weights + at / 2, c);
#pragma GCC unroll 4
      for (int o = 0; o < count; ++o) {
        load_group(outs[o].x + at, x);
        blk[o] = fma4(c, x, blk[o]);
      }
    }
  }
#pragma GCC unroll 4
  for (int o = 0; o < count; ++o) lanes[o] = _mm256_fmadd_ps(blk[o], _mm256_set1_ps(s[o]), lanes[o]);
}

// `count` is a constant, so the per-output accumulators stay in registers.
template <bool SharedRow, int count>
DOVRA_AVX2 void micro_kernel(const Int4PanelShape& shape, const Int4PanelOutput* outs,
                             float* result) {
  __m256 lanes[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  float sdot[4] = {};
  float zacc[4] = {};
  for (uint64_t i = 0; i < shape.k_blocks; ++i) {
    const uint64_t start = i * shape.bs;
    const uint64_t valid = block_valid(i, shape.bs, shape.k);
    const bool vector = shape.bs % 32 == 0 && valid == shape.bs;
    float s[4];
    for (int o = 0; o < count; ++o) {
      s[o] = shape.scales.get(outs[o].first_scale + i);
      if (!vector) {
        const float d = int4_f32_block_dot_scalar(outs[o].weights + start / 2, outs[o].x + start, valid);
        sdot[o] = d * s[o] + sdot[o];
      }
      const float z = static_cast<float>(int4_zero_point(outs[o].zp_row, i));
      zacc[o] = (z * s[o]) * outs[o].xsum[i] + zacc[o];
    }
    if (vector) vector_block<SharedRow, count>(outs, i, shape.bs, s, lanes);
  }
  for (int o = 0; o < count; ++o) {
    result[o] = ((simd::fold_lanes8(lanes[o]) + outs[o].bias) + sdot[o]) - zacc[o];
  }
}

template <bool SharedRow>
DOVRA_AVX2 void micro_kernel_of(const Int4PanelShape& shape, const Int4PanelOutput* outs, int count,
                                float* result) {
  switch (count) {
    case 1: return micro_kernel<SharedRow, 1>(shape, outs, result);
    case 2: return micro_kernel<SharedRow, 2>(shape, outs, result);
    case 3: return micro_kernel<SharedRow, 3>(shape, outs, result);
    case 4: return micro_kernel<SharedRow, 4>(shape, outs, result);
  }
  support::panic("int4 panel: 1 to 4 outputs per pass");
}

// Weight bytes are fetched this far ahead of their use; past a row's end
// the fetch goes to the next panel's row, which is read next.
constexpr uint64_t kPanelFetchAhead = 1536;

// The panel form for four consecutive columns with f32 scales: the four
// columns' scales of a block form one 4-lane vector, and the scalar-block
// and zero-point terms run as its lanes (each lane takes the same rounded
// steps as micro_kernel's scalars), so a block costs a few vector steps
// beside its dots.
template <bool ZeroPoints>
DOVRA_AVX2 void panel4_f32_scales(const Int4PanelShape& shape, const Int4PanelOutput* outs,
                                  float* result) {
  const float* scales = static_cast<const float*>(shape.scales.view.data);
  const float* s[4];
  for (int o = 0; o < 4; ++o) s[o] = scales + outs[o].first_scale;
  const float* x = outs[0].x;
  const float* xsum = outs[0].xsum;
  const uint64_t bs = shape.bs, kb = shape.k_blocks, row_bytes = kb * bs / 2;
  __m256 lanes[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  __m128 sdot = _mm_setzero_ps(), zacc = _mm_setzero_ps();
  for (uint64_t i = 0; i < kb; ++i) {
    const uint64_t start = i * bs;
    const uint64_t valid = block_valid(i, bs, shape.k);
    const __m128 s4 = _mm_setr_ps(s[0][i], s[1][i], s[2][i], s[3][i]);
    if (bs % 32 == 0 && valid == bs) {
      const uint64_t at = start / 2;
      if (at % 64 < bs / 2) {
        const uint64_t to = at + kPanelFetchAhead;
        const uint64_t skip = to < row_bytes ? to : 3 * row_bytes + to;
        for (int o = 0; o < 4; ++o)
          _mm_prefetch(reinterpret_cast<const char*>(outs[o].weights + skip), _MM_HINT_T0);
      }
      __m256 blk[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (uint64_t g = 0; g < bs / 32; ++g) {
        __m256 c[4], xv[4];
        load_group(x + start + 32 * g, xv);
#pragma GCC unroll 4
        for (int o = 0; o < 4; ++o) {
          unpack_group(outs[o].weights + at + 16 * g, c);
          blk[o] = fma4(c, xv, blk[o]);
        }
      }
#pragma GCC unroll 4
      for (int o = 0; o < 4; ++o) lanes[o] = _mm256_fmadd_ps(blk[o], _mm256_broadcast_ss(s[o] + i), lanes[o]);
    } else {
      const __m128 d = _mm_setr_ps(int4_f32_block_dot_scalar(outs[0].weights + start / 2, x + start, valid),
                                   int4_f32_block_dot_scalar(outs[1].weights + start / 2, x + start, valid),
                                   int4_f32_block_dot_scalar(outs[2].weights + start / 2, x + start, valid),
                                   int4_f32_block_dot_scalar(outs[3].weights + start / 2, x + start, valid));
      sdot = _mm_add_ps(_mm_mul_ps(d, s4), sdot);
    }
    __m128 z = _mm_set1_ps(8.0f);
    if constexpr (ZeroPoints)
      z = _mm_setr_ps(static_cast<float>(int4_zero_point(outs[0].zp_row, i)),
                      static_cast<float>(int4_zero_point(outs[1].zp_row, i)),
                      static_cast<float>(int4_zero_point(outs[2].zp_row, i)),
                      static_cast<float>(int4_zero_point(outs[3].zp_row, i)));
    zacc = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(z, s4), _mm_set1_ps(xsum[i])), zacc);
  }
  alignas(16) float sd[4], za[4];
  _mm_store_ps(sd, sdot);
  _mm_store_ps(za, zacc);
  for (int o = 0; o < 4; ++o) result[o] = ((simd::fold_lanes8(lanes[o]) + outs[o].bias) + sd[o]) - za[o];
}

}  // namespace

DOVRA_AVX2 void int4_f32_panel4_avx2(const Int4PanelShape& shape, const Int4PanelOutput* outs,
                                     int count, float* result) {
  // Four consecutive columns (the body's whole panels) with f32 scales take
  // the vector form; others the general kernel.
  const uint64_t row_bytes = shape.k_blocks * shape.bs / 2;
  bool consecutive = count == 4;
  for (int o = 1; o < count && consecutive; ++o)
    consecutive = outs[o].weights == outs[0].weights + o * row_bytes &&
                  (outs[o].zp_row == nullptr) == (outs[0].zp_row == nullptr);
  if (consecutive && shape.scales.view.kind == gemm::BlockScaleKind::F32) {
    if (outs[0].zp_row != nullptr) return panel4_f32_scales<true>(shape, outs, result);
    return panel4_f32_scales<false>(shape, outs, result);
  }
  micro_kernel_of<true>(shape, outs, count, result);
}

DOVRA_AVX2 void int4_f32_rows4_avx2(const Int4PanelShape& shape, const Int4PanelOutput* outs,
                                    int count, float* result) {
  micro_kernel_of<false>(shape, outs, count, result);
}

}  // namespace dovra::ep_cpu::nbits
