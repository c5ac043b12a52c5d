#include "dovra-ep-cpu/kernels/matmul_nbits/int4_nibble.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/quantize_group.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

uint64_t half_group(uint64_t bs) { return bs < 32 ? 8 : 16; }

uint64_t mul_or_stop(uint64_t a, uint64_t b, const char* text) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) support::panic(text);
  return r;
}

// "<what> hold {}[ <unit>], need {}"
void need(uint64_t have, uint64_t want, const char* what, const char* unit = "") {
  if (have < want)
    support::panic(std::string(what) + " hold " + std::to_string(have) + unit + ", need " +
                   std::to_string(want));
}

uint8_t zero_point_of(std::span<const uint8_t> row, uint64_t i) {
  return row.empty() ? 8 : int4_zero_point(row.data(), i);
}

// One group of 32 codes: its 16 even and 16 odd ones as bytes, the same
// as 16-bit values (evens, then odds) at `values`; answers their sum. Codes
// past K are 0, so the sum is that of the real ones.
int32_t split_group32(const int8_t* src, int8_t* even, int8_t* odd, int16_t* values) {
#ifdef __SSE2__
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  // Each byte masked or shifted into a 16-bit lane of 0..255: the packs keep it whole.
  const __m128i e = _mm_packus_epi16(_mm_and_si128(lo, low_bytes), _mm_and_si128(hi, low_bytes));
  const __m128i o = _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
  _mm_store_si128(reinterpret_cast<__m128i*>(even), e);
  _mm_store_si128(reinterpret_cast<__m128i*>(odd), o);
  // Sign extension: the byte into the high half, then an arithmetic shift.
  const __m128i w[4] = {_mm_srai_epi16(_mm_unpacklo_epi8(e, e), 8), _mm_srai_epi16(_mm_unpackhi_epi8(e, e), 8),
                        _mm_srai_epi16(_mm_unpacklo_epi8(o, o), 8), _mm_srai_epi16(_mm_unpackhi_epi8(o, o), 8)};
  __m128i sums = _mm_setzero_si128();
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 8 * j), w[j]);
    sums = _mm_add_epi32(sums, _mm_madd_epi16(w[j], _mm_set1_epi16(1)));
  }
  sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4E));
  sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xB1));
  return _mm_cvtsi128_si32(sums);
#else
  int32_t sum = 0;
  for (int t = 0; t < 16; ++t) {
    even[t] = src[2 * t];
    odd[t] = src[2 * t + 1];
    values[t] = even[t];
    values[16 + t] = odd[t];
    sum += even[t] + odd[t];
  }
  return sum;
#endif
}

}  // namespace

uint64_t nibble_byte_position(uint64_t e, uint64_t padded) {
  const uint64_t group = e / 32, r = e % 32, groups = padded / 32;
  const uint64_t within = (r % 2 == 0 ? 0 : 1) * 16 + r / 2;  // evens, then odds
  if (group + 1 == groups && groups % 2 == 1) return group * 32 + within;
  return group / 2 * 64 + (r % 2 == 0 ? 0 : 32) + group % 2 * 16 + r / 2;
}

NibbleActivation quantize_nibble_activation(std::span<const float> x, uint64_t k, uint64_t padded,
                                            uint64_t bs) {
  DOVRA_ASSERT(bs != 0, "quantize_nibble_activation: block size zero");
  const uint64_t k_blocks = padded / bs;
  NibbleActivation act{std::vector<int16_t>(padded, 0), std::vector<int32_t>(k_blocks, 0),
                       std::vector<float>(k_blocks, 0.0f), {}};
  if (bs >= 32) act.bytes.assign(padded, 0);
  check_span(0, k, x.size(), "quantize_nibble_activation: fewer values than K");
  std::vector<int8_t> scratch(bs);
  const uint64_t l = half_group(bs);
  const QuantizeGroupI8 quantize = quantize_group_i8_form();
  for (uint64_t i = 0; i < k_blocks && i * bs < k; ++i) {
    const uint64_t valid = std::min(k, (i + 1) * bs) - i * bs;
    std::fill(scratch.begin(), scratch.end(), int8_t{0});
    act.scales[i] = quantize(x.data() + i * bs, valid, scratch.data(), bs);
    int16_t* v = act.values.data() + i * bs;
    if (l == 16) {
      // Groups of 32 with both layouts (bs >= 32).
      int32_t sum = 0;
      for (uint64_t g = 0; g < bs; g += 32) {
        alignas(16) int8_t even[16], odd[16];
        sum += split_group32(scratch.data() + g, even, odd, v + g);
        std::memcpy(act.bytes.data() + nibble_byte_position(i * bs + g, padded), even, 16);
        std::memcpy(act.bytes.data() + nibble_byte_position(i * bs + g + 1, padded), odd, 16);
      }
      act.block_sums[i] = sum;
      continue;
    }
    int32_t sum = 0;
    for (uint64_t e = 0; e < valid; ++e) sum += scratch[e];
    act.block_sums[i] = sum;
    // Each group of 2L: its even elements, then its odd ones.
    for (uint64_t g = 0; g < bs; g += 2 * l)
      for (uint64_t t = 0; t < l; ++t) {
        v[g + t] = scratch[g + 2 * t];
        v[g + l + t] = scratch[g + 2 * t + 1];
      }
  }
  return act;
}

std::span<const uint8_t> nibble_zero_point_row(uint64_t column, uint64_t zero_row,
                                               const std::optional<std::span<const uint8_t>>& zp) {
  if (!zp) return {};
  check_span(column * zero_row, zero_row, zp->size(), "nibble zero-point row out of range");
  return zp->subspan(column * zero_row, zero_row);
}

int32_t int4_nibble_block_dot_scalar(const uint8_t* bytes, const int16_t* values, uint64_t bs) {
  const uint64_t l = half_group(bs);
  const uint64_t s = l == 8 ? 3 : 4;
  int32_t w = 0;
  for (uint64_t p = 0; p < bs / 2; ++p) {
    const uint64_t lo = ((p >> s) << (s + 1)) + (p & (l - 1));
    w += (bytes[p] & 0x0F) * values[lo] + (bytes[p] >> 4) * values[lo + l];
  }
  return w;
}

void int4_nibble_gemv_scalar(const NibbleEnv& env, uint64_t first, float* out, uint64_t count) {
  const NibbleActivation& a = *env.activation;
  const uint64_t row_bytes = env.k_blocks * (env.bs / 2);
  const uint64_t zero_row = env.k_blocks - env.k_blocks / 2;
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first + c;
    const std::span<const uint8_t> zp = nibble_zero_point_row(n, zero_row, env.zero_points);
    float acc = 0.0f;
    for (uint64_t i = 0; i < env.k_blocks; ++i) {
      const float f = a.scales[i] * env.scales[n * env.k_blocks + i];
      if (f == 0.0f) continue;
      const int32_t w = int4_nibble_block_dot_scalar(env.weights.data() + n * row_bytes + i * env.bs / 2,
                                                     a.values.data() + i * env.bs, env.bs);
      const int32_t z = zero_point_of(zp, i);
      acc += f * static_cast<float>(w - z * a.block_sums[i]);
    }
    out[c] = acc;
  }
}

void int4_nibble_gemv_lanes4(const NibbleEnv& env, uint64_t first, float* out, uint64_t count) {
  const NibbleActivation& a = *env.activation;
  const uint64_t row_bytes = env.k_blocks * (env.bs / 2);
  const uint64_t zero_row = env.k_blocks - env.k_blocks / 2;
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first + c;
    const std::span<const uint8_t> zp = nibble_zero_point_row(n, zero_row, env.zero_points);
    const uint8_t* row = env.weights.data() + n * row_bytes;
    auto term = [&](uint64_t i) {
      const int32_t d = int4_nibble_block_dot_scalar(row + i * env.bs / 2, a.values.data() + i * env.bs, env.bs);
      return d - zero_point_of(zp, i) * a.block_sums[i];
    };
    float acc[4] = {};
    uint64_t i = 0;
    for (; i + 4 <= env.k_blocks; i += 4)
      for (int j = 0; j < 4; ++j)
        acc[j] += static_cast<float>(term(i + j)) * (a.scales[i + j] * env.scales[n * env.k_blocks + i + j]);
    float r = (acc[0] + acc[2]) + (acc[1] + acc[3]);
    for (; i < env.k_blocks; ++i) {
      const float f = a.scales[i] * env.scales[n * env.k_blocks + i];
      if (f == 0.0f) continue;
      r += f * static_cast<float>(term(i));
    }
    out[c] = r;
  }
}

void int4_nibble_gemv(const NibbleEnv& env, uint64_t first_column, std::span<float> out,
                      uint64_t count) {
  const uint64_t bs = env.bs;
  if (bs < 16 || (bs & (bs - 1)) != 0)
    support::panic("block_size must be a power of two and at least 16, got " + std::to_string(bs));
  DOVRA_ASSERT(out.size() == count, "one result slot per output column");
  const NibbleActivation& a = *env.activation;
  const uint64_t padded = mul_or_stop(env.k_blocks, bs, "k_blocks * block_size overflows");
  DOVRA_ASSERT(a.values.size() == padded, "activation was laid out for a different k_blocks/block_size");
  DOVRA_ASSERT(a.block_sums.size() == env.k_blocks, "one block sum each");
  DOVRA_ASSERT(a.scales.size() == env.k_blocks, "one block scale each");
  const uint64_t row_bytes = mul_or_stop(env.k_blocks, bs / 2, "k_blocks * blob overflows");
  uint64_t end = 0;
  if (__builtin_add_overflow(first_column, count, &end)) support::panic("outputs.end * row_bytes overflows");
  need(env.weights.size(), mul_or_stop(end, row_bytes, "outputs.end * row_bytes overflows"),
       "packed weights", " bytes");
  need(env.scales.size(), mul_or_stop(end, env.k_blocks, "outputs.end * k_blocks overflows"),
       "scales");
  if (env.zero_points) {
    const uint64_t zero_row = env.k_blocks - env.k_blocks / 2;
    need(env.zero_points->size(), mul_or_stop(end, zero_row, "outputs.end * zero_row overflows"),
         "zero points");
  }
  if (count == 0) return;
  if (body_has_avx2())
    int4_nibble_gemv_avx2(env, first_column, out.data(), count);
  else
    int4_nibble_gemv_scalar(env, first_column, out.data(), count);
}

}  // namespace dovra::ep_cpu::nbits
