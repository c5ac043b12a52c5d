// Pieces the attention core's entry files share.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::sdpa_detail {

// s[first .. first + count); a slice past the end is a broken caller, raised
// before anything is read or written.
template <class T>
std::span<T> slice(std::span<T> s, uint64_t first, uint64_t count) {
  if (first > s.size() || count > s.size() - first)
    support::panic(fmt::format("attention slice [{}, +{}) out of range for a buffer of {} values",
                               first, count, s.size()));
  return s.subspan(first, count);
}

// The larger of the two, a NaN operand ignored (NaN only when both are).
template <class T>
T nan_max(T acc, T x) {
  return x > acc || std::isnan(acc) ? x : acc;
}

// The maximum of the values from -inf, NaN values ignored.
inline float max_ignoring_nan(std::span<const float> xs) {
  float m = -INFINITY;
  for (float x : xs)
    if (x > m) m = x;
  return m;
}

// Logits of a key-range entry: scaled, then soft-capped when enabled.
inline void scale_and_cap(std::span<float> logits, float scale, bool softcap_enabled,
                          float softcap) {
  for (float& s : logits) {
    s = s * scale;
    if (softcap_enabled) s = std::tanh(s / softcap) * softcap;
  }
}

// Softmax of a row's logits in place: f32 exponentials from the
// NaN-ignoring maximum, summed in key order, times the sum's reciprocal. A
// row without a finite maximum (all -inf, or all NaN) gets all-zero weights.
inline void softmax_logits(std::span<float> x) {
  float m = max_ignoring_nan(x);
  if (m <= -INFINITY) {
    for (float& e : x) e = 0.0f;
    return;
  }
  float sum = 0.0f;
  for (float& e : x) {
    e = std::exp(e - m);
    sum = sum + e;
  }
  float inv = 1.0f / sum;
  for (float& e : x) e = e * inv;
}

}  // namespace dovra::ep_cpu::sdpa_detail
