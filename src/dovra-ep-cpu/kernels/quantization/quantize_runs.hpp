// The vector bodies under the quantisation loops: runs of elements that
// share one scale and one 8-bit zero point, and DynamicQuantizeLinear's
// range scan. The AVX2 bodies do per lane exactly what the scalar ones do
// (one f32 division or multiplication, rounding to nearest even), so the
// two agree bit for bit. Long runs are split over the data-parallel pool.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::quantization {

// Where a rounded value is clamped before an 8-bit zero point is added:
// [lo - zp, hi - zp] of the output type. Both bounds are small integers, so
// the clamped value plus the zero point equals the saturated sum.
struct ByteClamp {
  float lo = 0.0f;
  float hi = 0.0f;
};
inline ByteClamp byte_clamp(bool is_signed, int32_t zero_point) {
  const float z = static_cast<float>(zero_point);
  return is_signed ? ByteClamp{-128.0f - z, 127.0f - z} : ByteClamp{-z, 255.0f - z};
}

// out[i] = clamp(round(x[i] / scale) + zero_point) as Int8 (`is_signed`) or
// Uint8; an element whose quotient is NaN gives `nan_byte`. The zero point
// lies in the output type's range.
struct ByteQuantRun {
  const float* x = nullptr;
  uint64_t n = 0;
  float scale = 1.0f;
  int32_t zero_point = 0;
  bool is_signed = false;
  uint8_t nan_byte = 0;
};
void quantize_byte_run(const ByteQuantRun& run, uint8_t* out);

// out[i] = f32(x[i] - zero_point) * scale, x read as Int8 or Uint8.
void dequantize_byte_run(const uint8_t* x, uint64_t n, bool is_signed, int32_t zero_point,
                         float scale, float* out);

// The minimum and maximum of 0 and the non-NaN elements.
std::pair<float, float> range_with_zero(const float* x, uint64_t n);

struct QuantRunVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*quantize)(const ByteQuantRun& run, uint8_t* out);
  void (*dequantize)(const uint8_t* x, uint64_t n, bool is_signed, int32_t zero_point,
                     float scale, float* out);
  std::pair<float, float> (*range)(const float* x, uint64_t n);
};
std::span<const QuantRunVariant> quant_run_variants();

void u8_quantize__scalar(const ByteQuantRun& run, uint8_t* out);
void u8_dequantize__scalar(const uint8_t* x, uint64_t n, bool is_signed, int32_t zero_point,
                           float scale, float* out);
std::pair<float, float> f32_range__scalar(const float* x, uint64_t n);
void u8_quantize__avx2(const ByteQuantRun& run, uint8_t* out);
void u8_dequantize__avx2(const uint8_t* x, uint64_t n, bool is_signed, int32_t zero_point,
                         float scale, float* out);
std::pair<float, float> f32_range__avx2(const float* x, uint64_t n);

}  // namespace dovra::ep_cpu::quantization
