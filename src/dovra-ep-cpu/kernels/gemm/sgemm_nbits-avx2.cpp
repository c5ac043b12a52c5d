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

// The 32-bit words at `byte` of eight columns, column l in lane l. Built in
// registers: a store to memory and a wide reload would stall on forwarding.
DOVRA_AVX2 inline __m256i load_words(const uint8_t* const* first, uint64_t byte) {
  auto word = [&](int l) {
    int v;
    std::memcpy(&v, first[l] + byte, 4);
    return v;
  };
  __m128i lo = _mm_cvtsi32_si128(word(0));
  lo = _mm_insert_epi32(lo, word(1), 1);
  lo = _mm_insert_epi32(lo, word(2), 2);
  lo = _mm_insert_epi32(lo, word(3), 3);
  __m128i hi = _mm_cvtsi32_si128(word(4));
  hi = _mm_insert_epi32(hi, word(5), 1);
  hi = _mm_insert_epi32(hi, word(6), 2);
  hi = _mm_insert_epi32(hi, word(7), 3);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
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
  DOVRA_ASSERT((column + 7) * w.nb + (kb + kc - 1) / w.bs < scales.len,
               "sgemm_nbits: scale index out of range");
  float* out = panel + lane;
  const float* f32_scales =
      scales.kind == BlockScaleKind::F32 ? static_cast<const float*>(scales.data) : nullptr;
  for (uint64_t t = kb; t < kb + kc;) {
    const uint64_t b = t / w.bs;
    DOVRA_ASSERT(b < w.nb, "sgemm_nbits: depth step past the last block");
    const uint64_t run_end = std::min(kb + kc, (b + 1) * w.bs);
    float sv[8], zv[8];
    for (uint64_t l = 0; l < 8; ++l) {
      const uint64_t index = (column + l) * w.nb + b;
      sv[l] = f32_scales != nullptr ? f32_scales[index] : block_scale_at(scales, index);
      zv[l] = w.zero_points == nullptr ? 8.0f : nbits_detail::nbits4_zero_point(w, column + l, b);
    }
    // Assembled in registers, not reloaded from the stores above.
    const __m256 s = _mm256_setr_ps(sv[0], sv[1], sv[2], sv[3], sv[4], sv[5], sv[6], sv[7]);
    const __m256 z = w.zero_points == nullptr
                         ? _mm256_set1_ps(8.0f)
                         : _mm256_setr_ps(zv[0], zv[1], zv[2], zv[3], zv[4], zv[5], zv[6], zv[7]);
    for (; t + 8 <= run_end; t += 8) {
      // Depth t sits in byte t / 2 of its column; t + 8 <= run_end keeps
      // the word inside block b.
      const __m256i v = load_words(first, t / 2);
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
      for (uint64_t l = 0; l < 8; ++l) {
        uint8_t byte = first[l][t / 2];
        float q = static_cast<float>(t % 2 == 0 ? byte & 0x0F : byte >> 4);
        out[(t - kb) * kSgemmNr + l] = (q - zv[l]) * sv[l];
      }
    }
  }
}

}  // namespace dovra::ep_cpu::gemm
