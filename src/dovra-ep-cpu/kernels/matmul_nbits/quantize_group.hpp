// Symmetric absolute-maximum quantisation of one activation group into
// signed codes with one f32 scale, no zero point: the 8-bit activation
// decode path, the nibble activation (i8), the 8-bit GEBP packer (u8, code
// + 128) and the 16-bit activation path (i16) all use it.
//
// absmax ignores NaN values and counts infinities. absmax 0 writes the zero
// code into all m codes and returns scale 0. Otherwise inv = Qmax / absmax
// and scale = absmax / Qmax (two divisions), and each code is x * inv
// rounded halves away from zero, clamped to [-Qmax, Qmax], 0 for a NaN
// product. The AVX-512 forms give the same codes and scales bit for bit;
// the dispatching forms take them when the processor has AVX-512 F, BW and
// VL, else the AVX2 forms (the same bits too) when it has AVX2. m >= n; the
// caller sizes the codes with the group.
#pragma once

#include <cmath>
#include <cstdint>

namespace dovra::ep_cpu::nbits {

float quantize_group_i8(const float* values, uint64_t n, int8_t* codes, uint64_t m);
float quantize_group_u8(const float* values, uint64_t n, uint8_t* codes, uint64_t m);
float quantize_group_i16(const float* values, uint64_t n, int16_t* codes, uint64_t m);

float quantize_group_i8_portable(const float* values, uint64_t n, int8_t* codes, uint64_t m);
float quantize_group_u8_portable(const float* values, uint64_t n, uint8_t* codes, uint64_t m);
float quantize_group_i16_portable(const float* values, uint64_t n, int16_t* codes, uint64_t m);

// Need AVX-512 F, BW and VL.
float quantize_group_i8_avx512(const float* values, uint64_t n, int8_t* codes, uint64_t m);
float quantize_group_u8_avx512(const float* values, uint64_t n, uint8_t* codes, uint64_t m);
float quantize_group_i16_avx512(const float* values, uint64_t n, int16_t* codes, uint64_t m);

// Need AVX2.
float quantize_group_i8_avx2(const float* values, uint64_t n, int8_t* codes, uint64_t m);
float quantize_group_u8_avx2(const float* values, uint64_t n, uint8_t* codes, uint64_t m);
float quantize_group_i16_avx2(const float* values, uint64_t n, int16_t* codes, uint64_t m);

// The form the dispatching functions take here, for a caller that quantises
// a row of groups and asks once.
using QuantizeGroupI8 = float (*)(const float*, uint64_t, int8_t*, uint64_t);
using QuantizeGroupI16 = float (*)(const float*, uint64_t, int16_t*, uint64_t);
QuantizeGroupI8 quantize_group_i8_form();
QuantizeGroupI16 quantize_group_i16_form();

// Whether the dispatching forms take the AVX-512 ones.
bool avx512_quantizer_enabled();

// v rounded to the nearest integer, halves away from zero (exact).
inline float round_half_away(float v) {
  const float t = std::trunc(v);
  return std::fabs(v - t) >= 0.5f ? t + std::copysign(1.0f, v) : t;
}

// The AVX-512 forms' rounding for their remainder and non-finite groups:
// truncate(v + copysign(largest float below 0.5, v)). Equal to
// round_half_away for every |v| <= 32768 (the tests sweep them all).
inline float round_half_away_biased(float v) {
  return std::trunc(v + std::copysign(0.49999997f, v));
}

// Stored representation of a signed code: offset binary for u8.
template <class Code>
Code stored_code(int32_t c) {
  if constexpr (sizeof(Code) == 1 && static_cast<Code>(-1) > 0) return static_cast<Code>(c + 128);
  return static_cast<Code>(c);
}

// The signed code of a product: NaN gives 0; else rounded and clamped.
inline int32_t activation_code(float v, float qmax) {
  if (v != v) return 0;
  const float r = round_half_away(v);
  return static_cast<int32_t>(r < -qmax ? -qmax : (r > qmax ? qmax : r));
}

}  // namespace dovra::ep_cpu::nbits
