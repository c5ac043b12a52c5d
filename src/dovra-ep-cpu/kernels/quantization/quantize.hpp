// Element loops of QuantizeLinear, DequantizeLinear and DynamicQuantizeLinear
// over validated, contiguous data, and the E2M1 nearest-value encoder.
//
// All arithmetic is in f32; rounding to an integer is to nearest with ties to
// even, and every float-to-integer conversion saturates explicitly (NaN
// gives 0), so no out-of-range conversion is left to the language.
#pragma once

#include <cstdint>
#include <span>

namespace dovra::ep_cpu::quantization {

// Where the scale of element i sits: 0 for one scale, else
// ((i / inner) % axis_len) / block.
struct QuantAxisLayout {
  uint64_t axis_len = 1;
  uint64_t inner = 1;
  uint64_t block = 1;
  uint64_t scale_count = 1;
  bool operator==(const QuantAxisLayout&) const = default;
};

// round-to-nearest-even of v as an i64, saturating; NaN gives 0.
int64_t round_to_i64_saturating(float v);
// a + b clamped to the i64 range.
int64_t add_saturating(int64_t a, int64_t b);

// out[i] = clamp(round(x[i] / scale) + zero point) for the output type's range;
// `zero_points` has one value or one per scale.
template <class Out>
void quantize_values(std::span<const float> x, const QuantAxisLayout& layout,
                     std::span<const float> scales, std::span<const int64_t> zero_points,
                     Out* out);

// out[i] = f32(x[i] - zero point) * scale.
template <class In>
void dequantize_values(std::span<const In> x, const QuantAxisLayout& layout,
                       std::span<const float> scales, std::span<const int64_t> zero_points,
                       float* out);

// DynamicQuantizeLinear's parameters: the range of x with 0 included and NaN
// skipped, scale (max - min) / 255 (1 for an empty range) and the zero point.
struct DynamicQuantParams {
  float scale = 1.0f;
  uint8_t zero_point = 0;
};
DynamicQuantParams dynamic_quant_params(std::span<const float> x);
// y[i] = clamp(round(x[i] / scale) + zero point, 0, 255); NaN gives 0.
void dynamic_quantize_values(std::span<const float> x, DynamicQuantParams params, uint8_t* y);

// The nearest 4-bit E2M1 code, ties to the even code index.
uint8_t encode_e2m1_nearest(float x);

}  // namespace dovra::ep_cpu::quantization
