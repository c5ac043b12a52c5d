// AVX2 body of the eight-column 4-bit dequantiser. Each group of eight depth
// steps of a column is one little-endian 32-bit word (nibble u is depth step
// e + u); the eight columns' words sit in one vector, so every shift yields
// one panel row with the eight columns in adjacent lanes. (q - z) * s is an
// exact difference and one rounded product, as in the one-column form.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm_nbits.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {

#define DOVRA_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace {

template <int U>
DOVRA_AVX2 inline void store_nibble_row(__m256i words, __m256 z, __m256 s, float* row) {
  __m256i codes = _mm256_and_si256(_mm256_srli_epi32(words, 4 * U), _mm256_set1_epi32(0x0F));
  __m256 q = _mm256_cvtepi32_ps(codes);
  _mm256_storeu_ps(row + U * kSgemmNr, _mm256_mul_ps(_mm256_sub_ps(q, z), s));
}

}  // namespace

DOVRA_AVX2 void u4_dequant_cols8__avx2(const NBitsWeightView& w, const BlockScaleView& scales,
                                       uint64_t column, uint64_t kb, uint64_t kc, uint64_t lane,
                                       float* panel, uint64_t panel_len) {
  const uint64_t block_bytes = w.bs / 2;
  const uint64_t column_bytes = checked_size_mul(block_bytes, w.nb);
  const uint8_t* first[8];
  for (uint64_t l = 0; l < 8; ++l)
    first[l] = w.data + nbits_detail::column_start(w, column + l, column_bytes);
  if (kc == 0) return;
  DOVRA_ASSERT((kc - 1) * kSgemmNr + lane + 7 < panel_len, "sgemm_nbits: panel index out of range");
  // Groups of eight must start at in-block indices that are multiples of 8.
  DOVRA_ASSERT(w.bs % 8 == 0 && kb % 8 == 0,
               "sgemm_nbits: the eight-column form needs block size and depth start of 8k");
  float* out = panel + lane;
  for (uint64_t t = kb; t < kb + kc;) {
    uint64_t b = t / w.bs;
    DOVRA_ASSERT(b < w.nb, "sgemm_nbits: depth step past the last block");
    uint64_t run_end = std::min(kb + kc, (b + 1) * w.bs);
    alignas(32) float sv[8], zv[8];
    for (uint64_t l = 0; l < 8; ++l) {
      sv[l] = block_scale_at(scales, (column + l) * w.nb + b);
      zv[l] = nbits_detail::nbits4_zero_point(w, column + l, b);
    }
    const __m256 s = _mm256_load_ps(sv), z = _mm256_load_ps(zv);
    for (; t + 8 <= run_end; t += 8) {
      uint64_t e = t - b * w.bs;
      alignas(32) uint32_t words[8];
      for (uint64_t l = 0; l < 8; ++l) std::memcpy(&words[l], first[l] + b * block_bytes + e / 2, 4);
      __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
      float* row = out + (t - kb) * kSgemmNr;
      store_nibble_row<0>(v, z, s, row);
      store_nibble_row<1>(v, z, s, row);
      store_nibble_row<2>(v, z, s, row);
      store_nibble_row<3>(v, z, s, row);
      store_nibble_row<4>(v, z, s, row);
      store_nibble_row<5>(v, z, s, row);
      store_nibble_row<6>(v, z, s, row);
      store_nibble_row<7>(v, z, s, row);
    }
    // The last kc mod 8 depth steps, one value at a time.
    for (; t < run_end; ++t) {
      uint64_t e = t - b * w.bs;
      for (uint64_t l = 0; l < 8; ++l) {
        uint8_t byte = first[l][b * block_bytes + e / 2];
        float q = static_cast<float>(e % 2 == 0 ? byte & 0x0F : byte >> 4);
        out[(t - kb) * kSgemmNr + l] = (q - zv[l]) * sv[l];
      }
    }
  }
}

}  // namespace dovra::ep_cpu::gemm
