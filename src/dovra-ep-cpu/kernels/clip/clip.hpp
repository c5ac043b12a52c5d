// Limiting elements to [lower, upper]: the f32 slice bodies (scalar and
// AVX2) and the clamp of the other element types.
//
// Each element is first raised to `lower` when lower > x, then lowered to
// `upper` when upper < x. Every comparison with NaN is false, so a NaN
// element passes unchanged, a NaN bound limits nothing, and an element equal
// to a bound keeps its own bits (-0.0 stays -0.0 under a bound of +0.0).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

inline float clip_f32_value(float x, float lower, float upper) {
  float t = lower > x ? lower : x;
  return upper < t ? upper : t;
}

// out[i] = clip(in[i]) for i < n; `out` may be `in`.
void clip_f32__scalar(const float* in, float* out, uint64_t n, float lower, float upper);
void clip_f32__avx2(const float* in, float* out, uint64_t n, float lower, float upper);

struct ClipVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*clip_f32)(const float* in, float* out, uint64_t n, float lower, float upper);
};
std::span<const ClipVariant> clip_variants();

// The best body the ISA tier allows.
void clip_f32_slice(std::span<const float> in, std::span<float> out, float lower, float upper);

// In place over `values`; an absent bound limits nothing.
template <class T>
void clip_in_place(std::span<T> values, std::optional<T> lower, std::optional<T> upper) {
  if (values.empty() || (!lower && !upper)) return;
  for (T& x : values) {
    if (lower && *lower > x) x = *lower;
    if (upper && *upper < x) x = *upper;
  }
}

}  // namespace dovra::ep_cpu
