#include "dovra-ep-cpu/kernels/quantization/quantize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "dovra-ep-cpu/kernels/quantization/quantize_runs.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu::quantization {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Calls f(first, count, scale index) for each run of elements sharing a
// scale: one run per tensor, else runs of `inner` elements.
template <class F>
void for_each_scale_run(uint64_t total, const QuantAxisLayout& layout, F&& f) {
  if (layout.scale_count == 1) {
    f(uint64_t{0}, total, uint64_t{0});
    return;
  }
  const uint64_t inner = std::max<uint64_t>(layout.inner, 1);
  for (uint64_t o = 0, first = 0; first < total; ++o, first += inner)
    f(first, std::min(inner, total - first), (o % layout.axis_len) / layout.block);
}

inline int64_t zero_point_at(std::span<const int64_t> zero_points, uint64_t scale_index) {
  if (zero_points.empty()) return 0;
  return zero_points.size() == 1 ? zero_points[0] : zero_points[scale_index];
}

template <class Out>
void quantize_run_wide(const float* x, uint64_t n, float scale, int64_t zp, Out* out) {
  constexpr int64_t lo = std::numeric_limits<Out>::min();
  constexpr int64_t hi = std::numeric_limits<Out>::max();
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t q = add_saturating(round_to_i64_saturating(x[i] / scale), zp);
    out[i] = static_cast<Out>(std::clamp(q, lo, hi));
  }
}

}  // namespace

int64_t round_to_i64_saturating(float v) {
  const float r = std::nearbyint(v);
  if (std::isnan(r)) return 0;
  if (r >= 0x1p63f) return kI64Max;
  if (r < -0x1p63f) return kI64Min;
  return static_cast<int64_t>(r);
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kI64Max : kI64Min;
}

template <class Out>
void quantize_values(std::span<const float> x, const QuantAxisLayout& layout,
                     std::span<const float> scales, std::span<const int64_t> zero_points,
                     Out* out) {
  for_each_scale_run(x.size(), layout, [&](uint64_t first, uint64_t n, uint64_t s) {
    const int64_t zp = zero_point_at(zero_points, s);
    if constexpr (std::is_same_v<Out, int32_t>) {
      quantize_run_wide(x.data() + first, n, scales[s], zp, out + first);
    } else {
      // The byte outputs' zero points are of the output type; NaN gives the
      // zero point.
      const auto z = static_cast<Out>(zp);
      quantize_byte_run({x.data() + first, n, scales[s], static_cast<int32_t>(zp),
                         std::is_signed_v<Out>, static_cast<uint8_t>(z)},
                        reinterpret_cast<uint8_t*>(out + first));
    }
  });
}

template <class In>
void dequantize_values(std::span<const In> x, const QuantAxisLayout& layout,
                       std::span<const float> scales, std::span<const int64_t> zero_points,
                       float* out) {
  for_each_scale_run(x.size(), layout, [&](uint64_t first, uint64_t n, uint64_t s) {
    const int64_t zp = zero_point_at(zero_points, s);
    const float scale = scales[s];
    if constexpr (!std::is_same_v<In, int32_t>) {
      dequantize_byte_run(reinterpret_cast<const uint8_t*>(x.data() + first), n, std::is_signed_v<In>,
                          static_cast<int32_t>(zp), scale, out + first);
    } else {
      for (uint64_t i = 0; i < n; ++i)
        out[first + i] = static_cast<float>(int64_t{x[first + i]} - zp) * scale;
    }
  });
}

template void quantize_values<uint8_t>(std::span<const float>, const QuantAxisLayout&,
                                       std::span<const float>, std::span<const int64_t>, uint8_t*);
template void quantize_values<int8_t>(std::span<const float>, const QuantAxisLayout&,
                                      std::span<const float>, std::span<const int64_t>, int8_t*);
template void quantize_values<int32_t>(std::span<const float>, const QuantAxisLayout&,
                                       std::span<const float>, std::span<const int64_t>, int32_t*);
template void dequantize_values<uint8_t>(std::span<const uint8_t>, const QuantAxisLayout&,
                                         std::span<const float>, std::span<const int64_t>, float*);
template void dequantize_values<int8_t>(std::span<const int8_t>, const QuantAxisLayout&,
                                        std::span<const float>, std::span<const int64_t>, float*);
template void dequantize_values<int32_t>(std::span<const int32_t>, const QuantAxisLayout&,
                                         std::span<const float>, std::span<const int64_t>, float*);

DynamicQuantParams dynamic_quant_params(std::span<const float> x) {
  const auto [mn, mx] = range_with_zero(x.data(), x.size());
  float scale = (mx - mn) / 255.0f;
  if (scale == 0.0f) scale = 1.0f;
  const float zp = std::clamp(std::nearbyint(-mn / scale), 0.0f, 255.0f);
  return {scale, static_cast<uint8_t>(zp)};
}

void dynamic_quantize_values(std::span<const float> x, DynamicQuantParams params, uint8_t* y) {
  quantize_byte_run({x.data(), x.size(), params.scale, params.zero_point, false, 0}, y);
}

uint8_t encode_e2m1_nearest(float x) {
  static constexpr float kValues[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  uint8_t best = 0;
  float best_dist = std::isfinite(x) ? std::fabs(x) : std::numeric_limits<float>::infinity();
  for (uint8_t code = 1; code < 16; ++code) {
    const float v = code < 8 ? kValues[code] : -kValues[code - 8];
    const float d = std::fabs(x - v);
    if (d < best_dist || (d == best_dist && (best & 1) != 0)) {
      best = code;
      best_dist = d;
    }
  }
  return best;
}

}  // namespace dovra::ep_cpu::quantization
