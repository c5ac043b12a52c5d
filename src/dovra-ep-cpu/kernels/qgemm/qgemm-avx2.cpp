// AVX2 body of the integer product: A centred and packed as 16-bit pairs,
// B widened to 16 bits and interleaved by row pairs, one 16-bit
// multiply-add per pair (exact: |pair sum| <= 2 * 255 * 255). Row groups of
// 1 to 4 rows and both B signednesses are separate instantiations; each
// accumulates a 16-column strip in two vectors per row.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm_jobs.hpp"
#include "dovra-ep-cpu/kernels/qgemm/qgemm.hpp"
#include "dovra-ep-cpu/kernels/quantization/quantize_runs.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu::qgemm {
namespace {

#define DOVRA_AVX2 __attribute__((target("avx2")))

// The row loops below are unrolled so that each row's two strip vectors stay
// in registers for the whole K block.

constexpr uint64_t kFusedBlock = 256;    // K values per fused block
constexpr uint64_t kPackedBlock = 512;   // K values per packed block
constexpr uint64_t kPanelBytes = 16384;  // one 16-column panel of a packed block

inline int32_t b_value(const QgemmMatrix& b, uint64_t i) {
  return b.is_signed ? static_cast<int32_t>(static_cast<int8_t>(b.data[i]))
                     : static_cast<int32_t>(b.data[i]);
}

inline int32_t low16(uint32_t w) { return static_cast<int16_t>(w & 0xffff); }
inline int32_t high16(uint32_t w) { return static_cast<int16_t>(w >> 16); }

template <bool Signed>
DOVRA_AVX2 inline __m256i widen16(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (Signed) return _mm256_cvtepi8_epi16(v);
  else return _mm256_cvtepu8_epi16(v);
}

// Adds the two strip vectors of one row into 16 accumulators (or `valid`).
DOVRA_AVX2 inline void add_strip(int32_t* acc, __m256i c0, __m256i c1, uint64_t valid) {
  if (valid == 16) {
    __m256i* p0 = reinterpret_cast<__m256i*>(acc);
    __m256i* p1 = reinterpret_cast<__m256i*>(acc + 8);
    _mm256_storeu_si256(p0, _mm256_add_epi32(_mm256_loadu_si256(p0), c0));
    _mm256_storeu_si256(p1, _mm256_add_epi32(_mm256_loadu_si256(p1), c1));
    return;
  }
  alignas(32) uint32_t tmp[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), c0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(tmp + 8), c1);
  uint32_t* out = reinterpret_cast<uint32_t*>(acc);
  for (uint64_t i = 0; i < valid; ++i) out[i] += tmp[i];
}

// One row pair of S fused strips: rows k and k+1 of 16 * S columns.
// lo/hi hold R * S vectors, row-major by row then strip.
template <int R, int S, bool BSigned>
DOVRA_AVX2 inline void strip_step(__m256i* lo, __m256i* hi, const uint32_t* const* words,
                                  uint64_t j, const uint8_t* r0, const uint8_t* r1) {
  _Pragma("GCC unroll 4") for (int t = 0; t < S; ++t) {
    const __m256i w0 = widen16<BSigned>(r0 + 16 * t);
    const __m256i w1 = r1 != nullptr ? widen16<BSigned>(r1 + 16 * t) : _mm256_setzero_si256();
    const __m256i pl = _mm256_unpacklo_epi16(w0, w1);
    const __m256i ph = _mm256_unpackhi_epi16(w0, w1);
    _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {
      const __m256i w = _mm256_set1_epi32(static_cast<int32_t>(words[r][j]));
      lo[r * S + t] = _mm256_add_epi32(lo[r * S + t], _mm256_madd_epi16(pl, w));
      hi[r * S + t] = _mm256_add_epi32(hi[r * S + t], _mm256_madd_epi16(ph, w));
    }
  }
}

// S neighbouring fused strips: `pairs` row pairs of B from `b` (row stride
// n); the last pair has no odd row when `odd_tail`. words[r] is row r's
// first A word. With fewer rows more strips share each pass, so every B row
// segment read spans a whole cache line and each page is touched fewer times.
template <int R, int S, bool BSigned>
DOVRA_AVX2 void fused_strips(const uint32_t* const* words, const uint8_t* b, uint64_t n,
                             uint64_t pairs, bool odd_tail, int32_t* const* acc) {
  __m256i lo[R * S], hi[R * S];
  _Pragma("GCC unroll 4") for (int i = 0; i < R * S; ++i) lo[i] = hi[i] = _mm256_setzero_si256();
  const uint64_t full = odd_tail ? pairs - 1 : pairs;
  for (uint64_t j = 0; j < full; ++j)
    strip_step<R, S, BSigned>(lo, hi, words, j, b + 2 * j * n, b + (2 * j + 1) * n);
  if (odd_tail) strip_step<R, S, BSigned>(lo, hi, words, full, b + 2 * full * n, nullptr);
  // unpacklo/hi work per 128-bit lane: lo holds columns 0-3 and 8-11.
  _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r)
    _Pragma("GCC unroll 4") for (int t = 0; t < S; ++t)
      add_strip(acc[r] + 16 * t, _mm256_permute2x128_si256(lo[r * S + t], hi[r * S + t], 0x20),
                _mm256_permute2x128_si256(lo[r * S + t], hi[r * S + t], 0x31), 16);
}

// Pairs (b[k, c], b[k+1, c]) of 16 columns as two vectors of 16-bit
// values in column order: bytes interleaved first, then widened.
template <bool BSigned>
DOVRA_AVX2 inline void pair_columns(const uint8_t* r0, const uint8_t* r1, __m256i& e0, __m256i& e1) {
  const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
  const __m128i k1 = r1 != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1))
                                   : _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(k0, k1), hi = _mm_unpackhi_epi8(k0, k1);
  if constexpr (BSigned) {
    e0 = _mm256_cvtepi8_epi16(lo);
    e1 = _mm256_cvtepi8_epi16(hi);
  } else {
    e0 = _mm256_cvtepu8_epi16(lo);
    e1 = _mm256_cvtepu8_epi16(hi);
  }
}

// The fused block for one or two rows over a wide B, bound by reading B: each
// row pair of B is read once, left to right, and the products go straight
// into the accumulators (a few KiB per row, in L1), so B streams through
// the cache instead of being walked down its columns a page per row.
template <int R, bool BSigned>
DOVRA_AVX2 void fused_block_streaming(const uint32_t* const* words, const uint8_t* b, uint64_t n,
                                      uint64_t pairs, bool odd_tail, uint64_t strips,
                                      int32_t* const* acc) {
  for (uint64_t j = 0; j < pairs; ++j) {
    const uint8_t* r0 = b + 2 * j * n;
    const uint8_t* r1 = odd_tail && j + 1 == pairs ? nullptr : r0 + n;
    __m256i w[R];
    _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r)
      w[r] = _mm256_set1_epi32(static_cast<int32_t>(words[r][j]));
    for (uint64_t s = 0; s < strips; ++s) {
      __m256i e0, e1;
      pair_columns<BSigned>(r0 + 16 * s, r1 != nullptr ? r1 + 16 * s : nullptr, e0, e1);
      _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {
        __m256i* p0 = reinterpret_cast<__m256i*>(acc[r] + 16 * s);
        __m256i* p1 = reinterpret_cast<__m256i*>(acc[r] + 16 * s + 8);
        _mm256_storeu_si256(p0, _mm256_add_epi32(_mm256_loadu_si256(p0), _mm256_madd_epi16(e0, w[r])));
        _mm256_storeu_si256(p1, _mm256_add_epi32(_mm256_loadu_si256(p1), _mm256_madd_epi16(e1, w[r])));
      }
    }
  }
}

// The fused task: B read in place, blocks of 256 K values.
template <int R, bool BSigned>
DOVRA_AVX2 void fused_rows(const QgemmJob& job, uint64_t row, uint64_t c0, uint64_t cols) {
  const CentredProduct& p = *job.product;
  const uint64_t words_per_row = (p.k + 1) / 2;
  const uint64_t strips = cols / 16;
  for (uint64_t k0 = 0; k0 < p.k; k0 += kFusedBlock) {
    const uint64_t klen = std::min(kFusedBlock, p.k - k0);
    const uint64_t pairs = (klen + 1) / 2;
    const bool odd_tail = (klen & 1) != 0;
    const uint32_t* words[R];
    _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) words[r] = job.packed_a + (row + r) * words_per_row + k0 / 2;
    // Streaming pays once a block's rows of B span more pages than the
    // first-level TLB holds (256 rows of 2 KiB or more).
    const bool streaming = R <= 2 && p.n >= 2048;
    if (streaming) {
      int32_t* acc[R];
      _Pragma("GCC unroll 2") for (int r = 0; r < R; ++r) acc[r] = p.acc + (row + r) * p.n + c0;
      fused_block_streaming<R, BSigned>(words, p.b.data + k0 * p.n + c0, p.n, pairs, odd_tail,
                                        strips, acc);
    }
    constexpr int kWide = R == 1 ? 4 : R == 2 ? 2 : 1;  // 8 accumulators or fewer
    for (uint64_t s = streaming ? strips : 0; s < strips;) {
      const uint64_t c = c0 + 16 * s;
      int32_t* acc[R];
      _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) acc[r] = p.acc + (row + r) * p.n + c;
      const uint8_t* b = p.b.data + k0 * p.n + c;
      if (s + kWide <= strips) {
        fused_strips<R, kWide, BSigned>(words, b, p.n, pairs, odd_tail, acc);
        s += kWide;
      } else {
        fused_strips<R, 1, BSigned>(words, b, p.n, pairs, odd_tail, acc);
        s += 1;
      }
    }
    for (uint64_t c = c0 + 16 * strips; c < c0 + cols; ++c) {
      _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {
        uint32_t sum = 0;
        for (uint64_t j = 0; j < pairs; ++j) {
          const uint64_t kk = k0 + 2 * j;
          sum += static_cast<uint32_t>(low16(words[r][j]) * b_value(p.b, kk * p.n + c));
          if (kk + 1 < p.k)
            sum += static_cast<uint32_t>(high16(words[r][j]) * b_value(p.b, (kk + 1) * p.n + c));
        }
        reinterpret_cast<uint32_t*>(p.acc)[(row + r) * p.n + c] += sum;
      }
    }
  }
}

// Packs rows k0 .. k0+klen of columns c0 .. c0+cols into 16-column panels:
// entry j holds (b[k0+2j, c], b[k0+2j+1, c]) for columns 0-7, then 8-15.
template <bool BSigned>
DOVRA_AVX2 void pack_panels(const CentredProduct& p, uint64_t k0, uint64_t klen, uint64_t c0,
                            uint64_t cols, int16_t* panels) {
  const uint64_t entries = (klen + 1) / 2;
  for (uint64_t c = 0; c < cols; c += 16) {
    int16_t* panel = panels + (c / 16) * (kPanelBytes / 2);
    const uint64_t valid = std::min<uint64_t>(16, cols - c);
    for (uint64_t j = 0; j < entries; ++j) {
      const uint64_t kk = k0 + 2 * j;
      const bool odd = 2 * j + 1 < klen;
      const uint8_t* r0 = p.b.data + kk * p.n + c0 + c;
      int16_t* e = panel + j * 32;
      if (valid == 16) {
        const __m256i w0 = widen16<BSigned>(r0);
        const __m256i w1 = odd ? widen16<BSigned>(r0 + p.n) : _mm256_setzero_si256();
        const __m256i pl = _mm256_unpacklo_epi16(w0, w1);
        const __m256i ph = _mm256_unpackhi_epi16(w0, w1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(e), _mm256_permute2x128_si256(pl, ph, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(e + 16),
                            _mm256_permute2x128_si256(pl, ph, 0x31));
        continue;
      }
      for (uint64_t i = 0; i < 16; ++i) {
        const bool in = i < valid;
        e[2 * i] = in ? static_cast<int16_t>(b_value(p.b, kk * p.n + c0 + c + i)) : 0;
        e[2 * i + 1] =
            in && odd ? static_cast<int16_t>(b_value(p.b, (kk + 1) * p.n + c0 + c + i)) : 0;
      }
    }
  }
}

template <int R>
DOVRA_AVX2 void panel_rows(const QgemmJob& job, const int16_t* panel, uint64_t entries,
                           uint64_t row, uint64_t k0, uint64_t col, uint64_t valid) {
  const CentredProduct& p = *job.product;
  const uint64_t words_per_row = (p.k + 1) / 2;
  const uint32_t* words[R];
  __m256i lo[R], hi[R];
  _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {
    words[r] = job.packed_a + (row + r) * words_per_row + k0 / 2;
    lo[r] = hi[r] = _mm256_setzero_si256();
  }
  for (uint64_t j = 0; j < entries; ++j) {
    const __m256i e0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + j * 32));
    const __m256i e1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + j * 32 + 16));
    _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {
      const __m256i w = _mm256_set1_epi32(static_cast<int32_t>(words[r][j]));
      lo[r] = _mm256_add_epi32(lo[r], _mm256_madd_epi16(e0, w));
      hi[r] = _mm256_add_epi32(hi[r], _mm256_madd_epi16(e1, w));
    }
  }
  _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) add_strip(p.acc + (row + r) * p.n + col, lo[r], hi[r], valid);
}

template <class F>
void for_row_groups(uint64_t row, uint64_t rows, F&& group) {
  for (uint64_t r = row; r < row + rows; r += 4) group(r, std::min<uint64_t>(4, row + rows - r));
}

template <bool BSigned>
void fused_task(const QgemmJob& job, uint64_t row, uint64_t rows, uint64_t c0, uint64_t cols) {
  for_row_groups(row, rows, [&](uint64_t r, uint64_t g) {
    switch (g) {
      case 4: fused_rows<4, BSigned>(job, r, c0, cols); break;
      case 3: fused_rows<3, BSigned>(job, r, c0, cols); break;
      case 2: fused_rows<2, BSigned>(job, r, c0, cols); break;
      default: fused_rows<1, BSigned>(job, r, c0, cols); break;
    }
  });
}

template <bool BSigned>
void packed_task(const QgemmJob& job, uint64_t row, uint64_t rows, uint64_t c0, uint64_t cols) {
  const CentredProduct& p = *job.product;
  const uint64_t panels = gemm::div_ceil(cols, 16);
  std::vector<int16_t> buffer(panels * (kPanelBytes / 2), 0);
  for (uint64_t k0 = 0; k0 < p.k; k0 += kPackedBlock) {
    const uint64_t klen = std::min(kPackedBlock, p.k - k0);
    const uint64_t entries = (klen + 1) / 2;
    pack_panels<BSigned>(p, k0, klen, c0, cols, buffer.data());
    // Panel outside, rows inside: one 16 KiB panel stays in L1 while every
    // row group of the task streams past it.
    for (uint64_t q = 0; q < panels; ++q) {
      const int16_t* panel = buffer.data() + q * (kPanelBytes / 2);
      const uint64_t valid = std::min<uint64_t>(16, cols - 16 * q);
      const uint64_t col = c0 + 16 * q;
      for_row_groups(row, rows, [&](uint64_t r, uint64_t g) {
        switch (g) {
          case 4: panel_rows<4>(job, panel, entries, r, k0, col, valid); break;
          case 3: panel_rows<3>(job, panel, entries, r, k0, col, valid); break;
          case 2: panel_rows<2>(job, panel, entries, r, k0, col, valid); break;
          default: panel_rows<1>(job, panel, entries, r, k0, col, valid); break;
        }
      });
    }
  }
}

DOVRA_AVX2 std::vector<uint32_t> pack_a_pairs(const CentredProduct& p) {
  const uint64_t words_per_row = (p.k + 1) / 2;
  std::vector<uint32_t> packed(p.m * words_per_row, 0);
  for (uint64_t row = 0; row < p.m; ++row) {
    const int32_t za = p.za[row];
    for (uint64_t kk = 0; kk < p.k; ++kk) {
      const uint8_t raw = p.a.data[row * p.k + kk];
      const int32_t v = (p.a.is_signed ? static_cast<int8_t>(raw) : raw) - za;
      const uint32_t half = static_cast<uint16_t>(static_cast<int16_t>(v));
      packed[row * words_per_row + kk / 2] |= (kk & 1) ? half << 16 : half;
    }
  }
  return packed;
}

}  // namespace

void qgemm_native_job(const QgemmJob& job, uint64_t task) {
  const CentredProduct& p = *job.product;
  const QgemmTaskPlan& plan = job.plan;
  const uint64_t row = (task / plan.col_tiles) * plan.rows_per_task;
  if (row >= p.m) return;
  const uint64_t rows = std::min(p.m - row, plan.rows_per_task);
  const uint64_t c0 = (task % plan.col_tiles) * plan.tile_width;
  if (c0 >= p.n) return;
  const uint64_t cols = std::min(p.n - c0, plan.tile_width);
  if (plan.fused) {
    p.b.is_signed ? fused_task<true>(job, row, rows, c0, cols)
                  : fused_task<false>(job, row, rows, c0, cols);
  } else {
    p.b.is_signed ? packed_task<true>(job, row, rows, c0, cols)
                  : packed_task<false>(job, row, rows, c0, cols);
  }
}

void i8_qgemm_planned__avx2(const CentredProduct& p, const QgemmTaskPlan& plan) {
  if (p.m == 0 || p.k == 0 || p.n == 0) return;
  const std::vector<uint32_t> packed_a = pack_a_pairs(p);
  const QgemmJob job{&p, packed_a.data(), plan};
  const uint64_t tasks = plan.col_tiles * gemm::div_ceil(p.m, plan.rows_per_task);
  if (plan.parallel && tasks >= 2) {
    gemm::par_for_qgemm_jobs(tasks, job);
    return;
  }
  for (uint64_t t = 0; t < tasks; ++t) qgemm_native_job(job, t);
}

DOVRA_AVX2 void i32_requantize__avx2(const RequantRow& row, uint8_t* out) {
  const quantization::ByteClamp clamp = quantization::byte_clamp(row.is_signed, row.zero_point);
  const __m256 qlo = _mm256_set1_ps(clamp.lo);
  const __m256 qhi = _mm256_set1_ps(clamp.hi);
  const __m256i zp = _mm256_set1_epi32(row.zero_point);
  uint64_t c = 0;
  for (; c + 8 <= row.n; c += 8) {
    const __m256 f = _mm256_cvtepi32_ps(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.acc + c)));
    __m256 r = _mm256_round_ps(_mm256_mul_ps(f, _mm256_loadu_ps(row.multiplier + c)),
                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r = _mm256_andnot_ps(_mm256_cmp_ps(r, r, _CMP_UNORD_Q), r);
    const __m256i q =
        _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(r, qlo), qhi)), zp);
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i b = row.is_signed ? _mm_packs_epi16(w, w) : _mm_packus_epi16(w, w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), b);
  }
  RequantRow tail = row;
  tail.acc += c;
  tail.multiplier += c;
  tail.n -= c;
  i32_requantize__scalar(tail, out + c);
}

void i8_qgemm__avx2(const CentredProduct& p) {
  i8_qgemm_planned__avx2(
      p, plan_qgemm(p.m, p.k, p.n, gemm::pool_threads(), task_runtime::cpu_qgemm_fused_rows()));
}

}  // namespace dovra::ep_cpu::qgemm
