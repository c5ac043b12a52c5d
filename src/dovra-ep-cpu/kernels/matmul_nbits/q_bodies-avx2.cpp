// AVX2 kernels of the quantised-activation bodies: 16-bit multiply-adds.
#include <immintrin.h>

#include <algorithm>

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_simd.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/q_bodies.hpp"
#include "dovra-ep-cpu/kernels/reduce/rows8-avx2.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// Eight i32 lanes, lane l the products of positions 2l and 2l + 1.
DOVRA_AVX2 inline __m256i madd16(const uint8_t* w, const int16_t* a) {
  const __m256i wi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  return _mm256_madd_epi16(wi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
}

}  // namespace

DOVRA_AVX2 int32_t dot_u8_i8_avx2(const uint8_t* a, const int8_t* w, uint64_t len) {
  __m256i acc = _mm256_setzero_si256();
  uint64_t t = 0;
  for (; t + 16 <= len; t += 16) {
    const __m256i av = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + t)));
    const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + t)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(av, wv));
  }
  int32_t sum = simd::hsum_epi32(acc);
  for (; t < len; ++t) sum += int32_t{a[t]} * w[t];
  return sum;
}

DOVRA_AVX2 float dot_u8_q16_groups_avx2(const U8Q16Block& b) {
  __m256 acc = _mm256_setzero_ps();
  float tail = 0.0f;
  for (uint64_t start = 0, j = 0; start < b.len; start += b.group, ++j) {
    const uint64_t end = b.len < start + b.group ? b.len : start + b.group;
    const float g = b.gscales[j];
    __m256i lanes = _mm256_setzero_si256();
    uint64_t t = start;
    for (; t + 16 <= end; t += 16) lanes = _mm256_add_epi32(lanes, madd16(b.w + t, b.a + t));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(g)));
    tail += static_cast<float>(u8_q16_sum(b.w, b.a, t, end)) * g;
  }
  return simd::sum_lanes_in_order(acc) + tail;
}

namespace {

// The 8-lane f32 accumulator dot_u8_q16_groups_avx2 builds for one column's
// block whose pieces have no remainder: per piece, the i32 lane sums of its
// 16-element chunks converted, scaled and added.
DOVRA_AVX2 inline __m256 block_lanes_q16(const uint8_t* w, const int16_t* a, const float* gscales,
                                         uint64_t len, uint64_t group) {
  __m256 acc = _mm256_setzero_ps();
  for (uint64_t start = 0, j = 0; start < len; start += group, ++j) {
    const uint64_t end = len < start + group ? len : start + group;
    __m256i lanes = _mm256_setzero_si256();
    for (uint64_t t = start; t < end; t += 16) lanes = _mm256_add_epi32(lanes, madd16(w + t, a + t));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(gscales[j])));
  }
  return acc;
}

}  // namespace

namespace {

// Eight columns' per-block values at blocks [i, i + 8): out[b] lane c =
// values[(n0 + c) * kb + i + b].
DOVRA_AVX2 inline void block_tile(const float* values, uint64_t row0, uint64_t kb, uint64_t i,
                                  __m256 out[8]) {
  const float* rows[8];
  for (int c = 0; c < 8; ++c) rows[c] = values + (row0 + c) * kb;
  rows8::load_columns(rows, i, out);
}

// The same for fewer than eight blocks, one block at a time.
DOVRA_AVX2 inline __m256 block_column(const float* values, uint64_t row0, uint64_t kb, uint64_t i) {
  const float* v = values + row0 * kb + i;
  return _mm256_setr_ps(v[0], v[kb], v[2 * kb], v[3 * kb], v[4 * kb], v[5 * kb], v[6 * kb], v[7 * kb]);
}

// Lanes 0 .. 7 of each of eight vectors added in order, one column a lane.
DOVRA_AVX2 inline __m256 sums_in_order(__m256 v[8]) {
  rows8::transpose(v);
  __m256 sum = v[0];
  for (int l = 1; l < 8; ++l) sum = _mm256_add_ps(sum, v[l]);
  return sum;
}

// Block dots of eight columns for a block of 32 with one group of 32;
// column c's bytes at w0 + c * stride. The one-column form adds each scaled
// lane to a zero accumulator first, which only turns -0 into +0; the lanes'
// in-order sum can be -0 only when every lane is a zero, and the last step
// adds the tail's +0 (or its NaN), so leaving that add out keeps every bit.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 dots_block32(
    const uint8_t* w0, uint64_t stride, const int16_t* a, float g) {
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16));
  const __m256 gv = _mm256_set1_ps(g);
  __m256 v[8];
#pragma GCC unroll 8
  for (int c = 0; c < 8; ++c) {
    const uint8_t* w = w0 + c * stride;
    const __m256i p0 = _mm256_madd_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))), a0);
    const __m256i p1 = _mm256_madd_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16))), a1);
    const __m256i lanes = _mm256_add_epi32(p0, p1);
    v[c] = _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), gv);
  }
  const float tail = 0.0f + static_cast<float>(0) * g;
  return _mm256_add_ps(sums_in_order(v), _mm256_set1_ps(tail));
}

// The same for four consecutive blocks of 32, one group each (column c of
// block b at w0 + c * stride + b * block_stride): their four in-order lane
// sums are independent chains, run side by side.
__attribute__((target("avx2,fma"), always_inline)) inline void dots_blocks32x4(
    const uint8_t* w0, uint64_t stride, uint64_t block_stride, const int16_t* a, const float* gs,
    __m256 d[4]) {
  __m256 t[4][8];
#pragma GCC unroll 4
  for (int b = 0; b < 4; ++b) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 * b));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 * b + 16));
    const __m256 gv = _mm256_set1_ps(gs[b]);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      const uint8_t* w = w0 + c * stride + b * block_stride;
      const __m256i p0 = _mm256_madd_epi16(
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))), a0);
      const __m256i p1 = _mm256_madd_epi16(
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16))), a1);
      const __m256i lanes = _mm256_add_epi32(p0, p1);
      t[b][c] = _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), gv);
    }
    rows8::transpose(t[b]);
  }
#pragma GCC unroll 4
  for (int b = 0; b < 4; ++b) d[b] = t[b][0];
#pragma GCC unroll 7
  for (int l = 1; l < 8; ++l)
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) d[b] = _mm256_add_ps(d[b], t[b][l]);
#pragma GCC unroll 4
  for (int b = 0; b < 4; ++b) d[b] = _mm256_add_ps(d[b], _mm256_set1_ps(0.0f + static_cast<float>(0) * gs[b]));
}

// Block dots of eight columns for any block i, as dot_u8_q16_groups_avx2
// forms each; column c's bytes of the block at w0 + c * stride.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 dots_block(
    const U8Q16Env& env, const uint8_t* w0, uint64_t stride, uint64_t i) {
  const uint64_t begin = i * env.bs;
  const uint64_t len = std::min(env.k, begin + env.bs) - begin;
  const float* gs = env.gscales.data() + begin / env.group;
  const int16_t* a = env.codes.data() + begin;
  if (len == 32 && env.group == 32) return dots_block32(w0, stride, a, gs[0]);
  if (len % 16 == 0 && env.group % 16 == 0) {
    // The remainder sum of every piece is 0: its tail is the same for all
    // columns.
    float tail = 0.0f;
    for (uint64_t start = 0, j = 0; start < len; start += env.group, ++j)
      tail += static_cast<float>(0) * gs[j];
    __m256 v[8];
    for (int c = 0; c < 8; ++c) v[c] = block_lanes_q16(w0 + c * stride, a, gs, len, env.group);
    return _mm256_add_ps(sums_in_order(v), _mm256_set1_ps(tail));
  }
  alignas(32) float dots[8];
  for (int c = 0; c < 8; ++c)
    dots[c] = dot_u8_q16_groups_avx2(U8Q16Block{w0 + c * stride, a, gs, len, env.group});
  return _mm256_load_ps(dots);
}

DOVRA_AVX2 inline __m256 block_step(__m256 acc, __m256 d, __m256 ws, __m256 off, float xsum) {
  const __m256 scaled = _mm256_mul_ps(d, ws);
  return _mm256_add_ps(acc, _mm256_sub_ps(scaled, _mm256_mul_ps(off, _mm256_set1_ps(xsum))));
}

// Where the eight columns' offsets come from: given, or formed as
// scale * zero point (one f32 product, as prepared) from 128 or the
// zero-point bytes.
enum class U8Offsets { Given, Default, Bytes };

// Eight zero-point bytes as f32 lanes.
DOVRA_AVX2 inline __m256 zero_points8(const uint8_t* z) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(z))));
}

// Eight columns' zero points at blocks [i, i + 8) of rows, one column a lane.
DOVRA_AVX2 inline void zero_point_tile(const uint8_t* zp, uint64_t row0, uint64_t kb, uint64_t i,
                                       __m256 out[8]) {
  for (int c = 0; c < 8; ++c) out[c] = zero_points8(zp + (row0 + c) * kb + i);
  rows8::transpose(out);
}

DOVRA_AVX2 inline __m256 zero_point_column(const uint8_t* zp, uint64_t row0, uint64_t kb, uint64_t i) {
  const uint8_t* z = zp + row0 * kb + i;
  return _mm256_cvtepi32_ps(_mm256_setr_epi32(z[0], z[kb], z[2 * kb], z[3 * kb], z[4 * kb], z[5 * kb],
                                              z[6 * kb], z[7 * kb]));
}

// The eight columns' offsets of a tiled block whose scales are `ws`: eight
// given at `given`, or formed from 128 or the eight zero-point bytes at `zp`.
template <U8Offsets O>
DOVRA_AVX2 inline __m256 offsets_of(__m256 ws, const float* given, const uint8_t* zp) {
  if constexpr (O == U8Offsets::Given) return _mm256_loadu_ps(given);
  else if constexpr (O == U8Offsets::Default) return _mm256_mul_ps(ws, _mm256_set1_ps(128.0f));
  else return _mm256_mul_ps(ws, zero_points8(zp));
}

// Byte `at` of a row `len` long of column n0 + c, fetched `ahead` bytes early:
// past the row's end the fetch goes to the next eight columns' rows, which
// are read next.
DOVRA_AVX2 inline void fetch_ahead(const uint8_t* base, uint64_t len, uint64_t n0, int c, uint64_t at,
                                   uint64_t ahead) {
  const uint64_t to = at + ahead;
  const uint64_t where = to < len ? (n0 + c) * len + to : (n0 + 8 + c) * len + (to - len);
  _mm_prefetch(reinterpret_cast<const char*>(base + where), _MM_HINT_T0);
}

// Eight columns from rows.
template <U8Offsets O>
DOVRA_AVX2 void eight_rows(const U8Q16Env& env, uint64_t first, float* out, uint64_t count) {
  const uint64_t kb = env.k_blocks;
  const uint8_t* weights = env.weights.data();
  const uint8_t* scales = reinterpret_cast<const uint8_t*>(env.scales.data());
  const uint8_t* offsets = reinterpret_cast<const uint8_t*>(env.offsets.data());
  // Eight rows of weights, of scales and (given) of offsets are streams of
  // their own: each is fetched a few hundred bytes ahead (further ahead
  // measured slower: the streams crowd the fill buffers).
  constexpr uint64_t kWeightsAhead = 512, kScalesAhead = 256;
  const __m256 default_z = _mm256_set1_ps(128.0f);
  for (uint64_t c0 = 0; c0 < count; c0 += 8) {
    const uint64_t n0 = first + c0;
    const uint8_t* rows = weights + n0 * env.k;
    __m256 acc = _mm256_setzero_ps();
    uint64_t i = 0;
    for (; i + 8 <= kb; i += 8) {
      for (int c = 0; c < 8; ++c) {
        for (uint64_t p = 0; p < 8 * env.bs; p += 64)
          fetch_ahead(weights, env.k, n0, c, i * env.bs + p, kWeightsAhead);
        fetch_ahead(scales, 4 * kb, n0, c, 4 * i, kScalesAhead);
        if constexpr (O == U8Offsets::Given) fetch_ahead(offsets, 4 * kb, n0, c, 4 * i, kScalesAhead);
      }
      __m256 ws[8], off[8];
      block_tile(env.scales.data(), n0, kb, i, ws);
      if constexpr (O == U8Offsets::Given) {
        block_tile(env.offsets.data(), n0, kb, i, off);
      } else if constexpr (O == U8Offsets::Default) {
        for (int b = 0; b < 8; ++b) off[b] = _mm256_mul_ps(ws[b], default_z);
      } else {
        zero_point_tile(env.zero_points.data(), n0, kb, i, off);
        for (int b = 0; b < 8; ++b) off[b] = _mm256_mul_ps(ws[b], off[b]);
      }
      if (env.bs == 32 && env.group == 32 && (i + 8) * 32 <= env.k) {
        for (int h = 0; h < 8; h += 4) {
          __m256 d[4];
          dots_blocks32x4(rows + (i + h) * 32, env.k, 32, env.codes.data() + (i + h) * 32,
                          env.gscales.data() + i + h, d);
          for (int b = 0; b < 4; ++b)
            acc = block_step(acc, d[b], ws[h + b], off[h + b], env.xsum[i + h + b]);
        }
        continue;
      }
      for (int b = 0; b < 8; ++b)
        acc = block_step(acc, dots_block(env, rows + (i + b) * env.bs, env.k, i + b), ws[b], off[b],
                         env.xsum[i + b]);
    }
    for (; i < kb; ++i) {
      const __m256 ws = block_column(env.scales.data(), n0, kb, i);
      __m256 off;
      if constexpr (O == U8Offsets::Given) off = block_column(env.offsets.data(), n0, kb, i);
      else if constexpr (O == U8Offsets::Default) off = _mm256_mul_ps(ws, default_z);
      else off = _mm256_mul_ps(ws, zero_point_column(env.zero_points.data(), n0, kb, i));
      acc = block_step(acc, dots_block(env, rows + i * env.bs, env.k, i), ws, off, env.xsum[i]);
    }
    _mm256_storeu_ps(out + c0, acc);
  }
}

// Eight columns from whole tiles: one stream of weights and one of scales
// (and of offsets or zero points), each block's eight values side by side.
template <U8Offsets O>
DOVRA_AVX2 void eight_tiled(const U8Q16Env& env, uint64_t first, float* out, uint64_t count) {
  const uint64_t kb = env.k_blocks;
  for (uint64_t c0 = 0; c0 < count; c0 += 8) {
    const uint64_t n0 = first + c0;
    const uint8_t* tile = env.weights.data() + n0 * env.k;
    const float* ws_row = env.scales.data() + n0 * kb;
    const float* off_row = env.offsets.data() + n0 * kb;
    const uint8_t* zp_row = env.zero_points.data() + n0 * kb;
    __m256 acc = _mm256_setzero_ps();
    uint64_t i = 0;
    if (env.bs == 32 && env.group == 32) {
      for (; i + 4 <= kb && (i + 4) * 32 <= env.k; i += 4) {
        __m256 d[4];
        dots_blocks32x4(tile + i * 256, 32, 256, env.codes.data() + i * 32, env.gscales.data() + i, d);
        for (int b = 0; b < 4; ++b) {
          const uint64_t j = i + b;
          const __m256 ws = _mm256_loadu_ps(ws_row + 8 * j);
          const __m256 off = offsets_of<O>(ws, off_row + 8 * j, zp_row + 8 * j);
          acc = block_step(acc, d[b], ws, off, env.xsum[j]);
        }
      }
    }
    for (; i < kb; ++i) {
      const uint64_t len = std::min(env.bs, env.k - i * env.bs);
      const __m256 ws = _mm256_loadu_ps(ws_row + 8 * i);
      const __m256 off = offsets_of<O>(ws, off_row + 8 * i, zp_row + 8 * i);
      acc = block_step(acc, dots_block(env, tile + i * 8 * env.bs, len, i), ws, off, env.xsum[i]);
    }
    _mm256_storeu_ps(out + c0, acc);
  }
}

template <U8Offsets O>
DOVRA_AVX2 void eight_columns(const U8Q16Env& env, uint64_t first, float* out, uint64_t count) {
  if (env.tiled_n != 0) return eight_tiled<O>(env, first, out, count);
  eight_rows<O>(env, first, out, count);
}

}  // namespace

DOVRA_AVX2 void gemv_u8_q16_eight_columns_avx2(const U8Q16Env& env, uint64_t first, float* out,
                                               uint64_t count) {
  if (!env.offsets.empty()) return eight_columns<U8Offsets::Given>(env, first, out, count);
  if (env.zero_points.empty()) return eight_columns<U8Offsets::Default>(env, first, out, count);
  eight_columns<U8Offsets::Bytes>(env, first, out, count);
}

}  // namespace dovra::ep_cpu::nbits
