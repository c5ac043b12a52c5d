// AVX2 + FMA bodies of the packed SGEMM. Their scalar twins in sgemm.cpp
// compute the same chains; tests compare the two bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {

#define DOVRA_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace {

DOVRA_AVX2 inline void store_row(float* c, __m256 lo, __m256 hi, uint64_t nr, bool overwrite) {
  if (nr == kSgemmNr) {
    if (!overwrite) {
      lo = _mm256_add_ps(_mm256_loadu_ps(c), lo);
      hi = _mm256_add_ps(_mm256_loadu_ps(c + 8), hi);
    }
    _mm256_storeu_ps(c, lo);
    _mm256_storeu_ps(c + 8, hi);
    return;
  }
  alignas(32) float spill[16];
  _mm256_store_ps(spill, lo);
  _mm256_store_ps(spill + 8, hi);
  if (overwrite) {
    std::copy(spill, spill + nr, c);
    return;
  }
  uint64_t j = 0;
  for (; j + 8 <= nr; j += 8)
    _mm256_storeu_ps(c + j, _mm256_add_ps(_mm256_loadu_ps(c + j), _mm256_load_ps(spill + j)));
  for (; j < nr; ++j) c[j] = c[j] + spill[j];
}

}  // namespace

// A B panel streamed from memory (a prepacked weight walked panel by panel
// for a few rows of A) is fetched this many floats (2 KiB) ahead: the
// multiply-adds of a few rows cannot hide the memory latency, and the
// hardware prefetcher alone keeps too few lines in flight. For a packed
// panel already in cache the hint costs one issue slot per depth step.
constexpr uint64_t kPanelPrefetchFloats = 512;

DOVRA_AVX2 void f32_sgemm_6x16__avx2(const float* packed_a, const float* packed_b, float* c,
                                     uint64_t ldc, uint64_t kc, uint64_t mr, uint64_t nr,
                                     bool overwrite) {
  DOVRA_ASSERT(nr <= kSgemmNr, "sgemm tile: nr must not exceed 16");
  DOVRA_ASSERT(mr <= kSgemmMr, "sgemm tile: mr must not exceed 6");
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps();
  __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps();
  __m256 c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps();
  __m256 c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
  const float* pa = packed_a;
  const float* pb = packed_b;
  // Unrolled: the loop's own bookkeeping otherwise competes with the twelve
  // multiply-adds of each depth step.
#pragma GCC unroll 4
  for (uint64_t t = 0; t < kc; ++t, pa += kSgemmMr, pb += kSgemmNr) {
    _mm_prefetch(reinterpret_cast<const char*>(pb + kPanelPrefetchFloats), _MM_HINT_T0);
    __m256 b0 = _mm256_loadu_ps(pb), b1 = _mm256_loadu_ps(pb + 8);
    __m256 a = _mm256_broadcast_ss(pa);
    c00 = _mm256_fmadd_ps(a, b0, c00);
    c01 = _mm256_fmadd_ps(a, b1, c01);
    a = _mm256_broadcast_ss(pa + 1);
    c10 = _mm256_fmadd_ps(a, b0, c10);
    c11 = _mm256_fmadd_ps(a, b1, c11);
    a = _mm256_broadcast_ss(pa + 2);
    c20 = _mm256_fmadd_ps(a, b0, c20);
    c21 = _mm256_fmadd_ps(a, b1, c21);
    a = _mm256_broadcast_ss(pa + 3);
    c30 = _mm256_fmadd_ps(a, b0, c30);
    c31 = _mm256_fmadd_ps(a, b1, c31);
    a = _mm256_broadcast_ss(pa + 4);
    c40 = _mm256_fmadd_ps(a, b0, c40);
    c41 = _mm256_fmadd_ps(a, b1, c41);
    a = _mm256_broadcast_ss(pa + 5);
    c50 = _mm256_fmadd_ps(a, b0, c50);
    c51 = _mm256_fmadd_ps(a, b1, c51);
  }
  if (nr == 0) return;
  const __m256 rows[6][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  for (uint64_t r = 0; r < mr; ++r) store_row(c + r * ldc, rows[r][0], rows[r][1], nr, overwrite);
}

namespace {

// One depth step of six rows against one 8-lane column of B.
DOVRA_AVX2 inline void fma_column6(const float* a, __m256 b, __m256& r0, __m256& r1, __m256& r2,
                                   __m256& r3, __m256& r4, __m256& r5) {
  r0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a), b, r0);
  r1 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 1), b, r1);
  r2 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 2), b, r2);
  r3 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 3), b, r3);
  r4 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 4), b, r4);
  r5 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 5), b, r5);
}

DOVRA_AVX2 inline void store_row8(float* c, __m256 v, uint64_t nr, bool overwrite) {
  alignas(32) float spill[8];
  _mm256_store_ps(spill, v);
  for (uint64_t j = 0; j < nr; ++j) c[j] = overwrite ? spill[j] : c[j] + spill[j];
}

}  // namespace

DOVRA_AVX2 void f32_sgemm_12x8__avx2(const float* packed_a0, const float* packed_a1,
                                     const float* packed_b, float* c, uint64_t ldc, uint64_t kc,
                                     uint64_t mr0, uint64_t mr1, uint64_t nr, bool overwrite) {
  DOVRA_ASSERT(nr <= kSgemmNr / 2, "sgemm pair tile: nr must not exceed 8");
  DOVRA_ASSERT(mr0 <= kSgemmMr && mr1 <= kSgemmMr, "sgemm pair tile: mr must not exceed 6");
  __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps();
  __m256 c3 = _mm256_setzero_ps(), c4 = _mm256_setzero_ps(), c5 = _mm256_setzero_ps();
  __m256 c6 = _mm256_setzero_ps(), c7 = _mm256_setzero_ps(), c8 = _mm256_setzero_ps();
  __m256 c9 = _mm256_setzero_ps(), c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  const float* pa = packed_a0;
  const float* pa1 = packed_a1;
  const float* pb = packed_b;
#pragma GCC unroll 4
  for (uint64_t t = 0; t < kc; ++t, pa += kSgemmMr, pa1 += kSgemmMr, pb += kSgemmNr) {
    const __m256 b = _mm256_loadu_ps(pb);
    fma_column6(pa, b, c0, c1, c2, c3, c4, c5);
    fma_column6(pa1, b, c6, c7, c8, c9, c10, c11);
  }
  if (nr == 0) return;
  const __m256 rows[12] = {c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11};
  for (uint64_t r = 0; r < mr0; ++r) store_row8(c + r * ldc, rows[r], nr, overwrite);
  for (uint64_t r = 0; r < mr1; ++r) store_row8(c + (kSgemmMr + r) * ldc, rows[6 + r], nr, overwrite);
}

DOVRA_AVX2 void f32_sgemm_6x16_rows__avx2(const float* a, uint64_t lda, const float* packed_b,
                                          float* c, uint64_t ldc, uint64_t kc, uint64_t mr,
                                          uint64_t nr, bool overwrite) {
  DOVRA_ASSERT(nr <= kSgemmNr, "sgemm tile: nr must not exceed 16");
  DOVRA_ASSERT(mr <= kSgemmMr, "sgemm tile: mr must not exceed 6");
  if (mr == 0 || nr == 0) return;
  // Rows past mr repeat row 0: their results are never stored, and nothing
  // beyond the caller's rows is read.
  const float* rows[6];
  for (uint64_t r = 0; r < kSgemmMr; ++r) rows[r] = a + (r < mr ? r * lda : 0);
  const float *a0 = rows[0], *a1 = rows[1], *a2 = rows[2], *a3 = rows[3], *a4 = rows[4],
              *a5 = rows[5];
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps();
  __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps();
  __m256 c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps();
  __m256 c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
  const float* pb = packed_b;
#pragma GCC unroll 4
  for (uint64_t t = 0; t < kc; ++t, pb += kSgemmNr) {
    _mm_prefetch(reinterpret_cast<const char*>(pb + kPanelPrefetchFloats), _MM_HINT_T0);
    __m256 b0 = _mm256_loadu_ps(pb), b1 = _mm256_loadu_ps(pb + 8);
    __m256 x = _mm256_broadcast_ss(a0 + t);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(a1 + t);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(a2 + t);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(a3 + t);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
    x = _mm256_broadcast_ss(a4 + t);
    c40 = _mm256_fmadd_ps(x, b0, c40);
    c41 = _mm256_fmadd_ps(x, b1, c41);
    x = _mm256_broadcast_ss(a5 + t);
    c50 = _mm256_fmadd_ps(x, b0, c50);
    c51 = _mm256_fmadd_ps(x, b1, c51);
  }
  const __m256 out[6][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  for (uint64_t r = 0; r < mr; ++r) store_row(c + r * ldc, out[r][0], out[r][1], nr, overwrite);
}

DOVRA_AVX2 void f32_sgemv_chunk__avx2(const float* x, const float* w, float* y, uint64_t k,
                                      uint64_t n, uint64_t c0, uint64_t width) {
  float* out = y + c0;
  std::fill(out, out + width, 0.0f);
  uint64_t vec_end = width / 8 * 8;
  uint64_t r = 0;
  for (; r + 4 <= k; r += 4) {
    const float* w0 = w + r * n + c0;
    const float *w1 = w0 + n, *w2 = w1 + n, *w3 = w2 + n;
    float x0 = x[r], x1 = x[r + 1], x2 = x[r + 2], x3 = x[r + 3];
    __m256 v0 = _mm256_set1_ps(x0), v1 = _mm256_set1_ps(x1);
    __m256 v2 = _mm256_set1_ps(x2), v3 = _mm256_set1_ps(x3);
    for (uint64_t j = 0; j < vec_end; j += 8) {
      __m256 acc = _mm256_loadu_ps(out + j);
      acc = _mm256_fmadd_ps(v0, _mm256_loadu_ps(w0 + j), acc);
      acc = _mm256_fmadd_ps(v1, _mm256_loadu_ps(w1 + j), acc);
      acc = _mm256_fmadd_ps(v2, _mm256_loadu_ps(w2 + j), acc);
      acc = _mm256_fmadd_ps(v3, _mm256_loadu_ps(w3 + j), acc);
      _mm256_storeu_ps(out + j, acc);
    }
    for (uint64_t j = vec_end; j < width; ++j)
      out[j] = (((x0 * w0[j] + x1 * w1[j]) + x2 * w2[j]) + x3 * w3[j]) + out[j];
  }
  for (; r < k; ++r) {
    const float* wr = w + r * n + c0;
    __m256 v = _mm256_set1_ps(x[r]);
    for (uint64_t j = 0; j < vec_end; j += 8)
      _mm256_storeu_ps(out + j, _mm256_fmadd_ps(v, _mm256_loadu_ps(wr + j), _mm256_loadu_ps(out + j)));
    for (uint64_t j = vec_end; j < width; ++j) out[j] = x[r] * wr[j] + out[j];
  }
}

namespace {

// One 8-lane half of a panel over a group of four depth steps (w at step
// t), in the fused form or separately rounded, per the column formula.
template <bool Fused>
DOVRA_AVX2 inline __m256 gemv_group4(__m256 acc, const float* w, __m256 x0, __m256 x1, __m256 x2,
                                     __m256 x3) {
  if constexpr (Fused) {
    acc = _mm256_fmadd_ps(x0, _mm256_loadu_ps(w), acc);
    acc = _mm256_fmadd_ps(x1, _mm256_loadu_ps(w + 16), acc);
    acc = _mm256_fmadd_ps(x2, _mm256_loadu_ps(w + 32), acc);
    return _mm256_fmadd_ps(x3, _mm256_loadu_ps(w + 48), acc);
  } else {
    __m256 s = _mm256_mul_ps(x0, _mm256_loadu_ps(w));
    s = _mm256_add_ps(s, _mm256_mul_ps(x1, _mm256_loadu_ps(w + 16)));
    s = _mm256_add_ps(s, _mm256_mul_ps(x2, _mm256_loadu_ps(w + 32)));
    s = _mm256_add_ps(s, _mm256_mul_ps(x3, _mm256_loadu_ps(w + 48)));
    return _mm256_add_ps(s, acc);
  }
}

template <bool Fused>
DOVRA_AVX2 inline __m256 gemv_step1(__m256 acc, const float* w, __m256 xr) {
  if constexpr (Fused) return _mm256_fmadd_ps(xr, _mm256_loadu_ps(w), acc);
  else return _mm256_add_ps(_mm256_mul_ps(xr, _mm256_loadu_ps(w)), acc);
}

// F whole panels of the fused form side by side (2F independent chains, to
// cover the multiply-add latency; each panel one forward stream), and with
// Tail the last panel of a width not a multiple of 16 beside them: its low
// half fused when TailLo, its high half separately rounded, `live` lanes
// stored (the rest are zero padding, computed and dropped).
template <int F, bool Tail, bool TailLo>
DOVRA_AVX2 void gemv_panel_group(const float* x, const float* panel, uint64_t stride, uint64_t k,
                                 float* y, uint64_t live) {
  __m256 acc[F + 1][2];
#pragma GCC unroll 5
  for (int p = 0; p <= F; ++p) acc[p][0] = acc[p][1] = _mm256_setzero_ps();
  const float* tail = panel + F * stride;
  uint64_t t = 0;
  for (; t + 4 <= k; t += 4) {
    const __m256 x0 = _mm256_broadcast_ss(x + t), x1 = _mm256_broadcast_ss(x + t + 1);
    const __m256 x2 = _mm256_broadcast_ss(x + t + 2), x3 = _mm256_broadcast_ss(x + t + 3);
#pragma GCC unroll 4
    for (int p = 0; p < F; ++p) {
      const float* w = panel + p * stride + t * kSgemmNr;
      acc[p][0] = gemv_group4<true>(acc[p][0], w, x0, x1, x2, x3);
      acc[p][1] = gemv_group4<true>(acc[p][1], w + 8, x0, x1, x2, x3);
    }
    if constexpr (Tail) {
      const float* w = tail + t * kSgemmNr;
      acc[F][0] = gemv_group4<TailLo>(acc[F][0], w, x0, x1, x2, x3);
      acc[F][1] = gemv_group4<false>(acc[F][1], w + 8, x0, x1, x2, x3);
    }
  }
  for (; t < k; ++t) {
    const __m256 xr = _mm256_broadcast_ss(x + t);
#pragma GCC unroll 4
    for (int p = 0; p < F; ++p) {
      const float* w = panel + p * stride + t * kSgemmNr;
      acc[p][0] = gemv_step1<true>(acc[p][0], w, xr);
      acc[p][1] = gemv_step1<true>(acc[p][1], w + 8, xr);
    }
    if constexpr (Tail) {
      const float* w = tail + t * kSgemmNr;
      acc[F][0] = gemv_step1<TailLo>(acc[F][0], w, xr);
      acc[F][1] = gemv_step1<false>(acc[F][1], w + 8, xr);
    }
  }
#pragma GCC unroll 4
  for (int p = 0; p < F; ++p) {
    _mm256_storeu_ps(y + p * kSgemmNr, acc[p][0]);
    _mm256_storeu_ps(y + p * kSgemmNr + 8, acc[p][1]);
  }
  if constexpr (Tail) {
    alignas(32) float spill[16];
    _mm256_store_ps(spill, acc[F][0]);
    _mm256_store_ps(spill + 8, acc[F][1]);
    std::copy(spill, spill + live, y + F * kSgemmNr);
  }
}

using PanelGroupFn = void (*)(const float*, const float*, uint64_t, uint64_t, float*, uint64_t);

// The group of F whole panels (F <= 4), with the last panel beside them when
// `tail`; tail_lo says whether its low half is fused.
PanelGroupFn panel_group(uint64_t f, bool tail, bool tail_lo) {
  static constexpr PanelGroupFn kWhole[] = {nullptr, gemv_panel_group<1, false, false>,
                                            gemv_panel_group<2, false, false>,
                                            gemv_panel_group<3, false, false>,
                                            gemv_panel_group<4, false, false>};
  static constexpr PanelGroupFn kTail[2][5] = {
      {gemv_panel_group<0, true, false>, gemv_panel_group<1, true, false>,
       gemv_panel_group<2, true, false>, gemv_panel_group<3, true, false>,
       gemv_panel_group<4, true, false>},
      {gemv_panel_group<0, true, true>, gemv_panel_group<1, true, true>,
       gemv_panel_group<2, true, true>, gemv_panel_group<3, true, true>,
       gemv_panel_group<4, true, true>}};
  return tail ? kTail[tail_lo][f] : kWhole[f];
}

}  // namespace

DOVRA_AVX2 void f32_sgemv_panels__avx2(const float* x, const float* panels, float* y, uint64_t k,
                                       uint64_t n, uint64_t q0, uint64_t q1) {
  if (q0 >= q1) return;
  const uint64_t stride = kSgemmNr * k;
  // Panels below n / 16 lie wholly inside the strided walk's 8-lane vectors;
  // a last panel past them runs beside the final group, not alone (its two
  // chains alone would wait on the multiply-add latency).
  const uint64_t whole_end = std::min(q1, n / kSgemmNr);
  const bool tail = q1 > whole_end && whole_end * kSgemmNr < n;
  uint64_t q = q0;
  for (; whole_end - q > 4; q += 4)
    gemv_panel_group<4, false, false>(x, panels + q * stride, stride, k, y + q * kSgemmNr, 0);
  const uint64_t f = whole_end - q, c_tail = whole_end * kSgemmNr;
  if (f > 0 || tail)
    panel_group(f, tail, n / 8 * 8 > c_tail)(x, panels + q * stride, stride, k, y + q * kSgemmNr,
                                             tail ? n - c_tail : 0);
}

namespace {

// Widens one full 16-lane panel row.
DOVRA_AVX2 inline void widen_row_f16(const uint16_t* src, float* dst) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_ps(dst, _mm256_cvtph_ps(_mm256_castsi256_si128(h)));
  _mm256_storeu_ps(dst + 8, _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1)));
}

DOVRA_AVX2 inline void widen_row_bf16(const uint16_t* src, float* dst) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(h));
  __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(h, 1));
  _mm256_storeu_ps(dst, _mm256_castsi256_ps(_mm256_slli_epi32(lo, 16)));
  _mm256_storeu_ps(dst + 8, _mm256_castsi256_ps(_mm256_slli_epi32(hi, 16)));
}

template <bool Bf16>
DOVRA_AVX2 void pack_half_panels(const uint16_t* b, uint64_t b_len, float* panels, uint64_t ldb,
                                 uint64_t kb, uint64_t kc, uint64_t c0, uint64_t w) {
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    float* panel = panels + q * kSgemmPanelFloats;
    for (uint64_t t = 0; t < kc; ++t) {
      uint64_t src = (kb + t) * ldb + c0 + q * kSgemmNr;
      DOVRA_ASSERT(src <= b_len && pw <= b_len - src, "sgemm: B source out of range");
      float* dst = panel + t * kSgemmNr;
      if (pw == kSgemmNr) {
        if constexpr (Bf16) widen_row_bf16(b + src, dst);
        else widen_row_f16(b + src, dst);
        continue;
      }
      for (uint64_t l = 0; l < kSgemmNr; ++l) {
        if (l >= pw) dst[l] = 0.0f;
        else if constexpr (Bf16) dst[l] = std::bit_cast<float>(static_cast<uint32_t>(b[src + l]) << 16);
        else dst[l] = _cvtsh_ss(b[src + l]);
      }
    }
  }
}

}  // namespace

void f16_pack_panels__avx2(const uint16_t* b, uint64_t b_len, float* panels, uint64_t,
                           uint64_t ldb, uint64_t kb, uint64_t kc, uint64_t c0, uint64_t w) {
  pack_half_panels<false>(b, b_len, panels, ldb, kb, kc, c0, w);
}
void bf16_pack_panels__avx2(const uint16_t* b, uint64_t b_len, float* panels, uint64_t,
                            uint64_t ldb, uint64_t kb, uint64_t kc, uint64_t c0, uint64_t w) {
  pack_half_panels<true>(b, b_len, panels, ldb, kb, kc, c0, w);
}

}  // namespace dovra::ep_cpu::gemm
