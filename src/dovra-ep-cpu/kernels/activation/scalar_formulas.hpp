// The scalar formulas of the activations: the bodies for short arrays and for
// processors without AVX2/FMA. They use the C library's single-precision
// functions, except the GELU forms, which compute in double precision and
// round once. They are not bit-identical to the 8-lane bodies.
#pragma once

#include <cmath>
#include <limits>

#include "dovra-ep-cpu/kernels/unary/erf_f64.hpp"

namespace dovra::ep_cpu::activation {

inline float leaky_relu_scalar(float x, float alpha) { return x < 0.0f ? alpha * x : x; }

// max(0, v) then min(1, .), each handing back v when v is NaN.
inline float hard_sigmoid_scalar(float x, float alpha, float beta) {
  float v = x * alpha + beta;
  v = v < 0.0f ? 0.0f : v;
  return v > 1.0f ? 1.0f : v;
}

inline float thresholded_relu_scalar(float x, float alpha) { return alpha < x ? x : 0.0f; }

inline float selu_scalar(float x, float alpha, float gamma) {
  float y = x > 0.0f ? x : (std::exp(x) - 1.0f) * alpha;
  return y * gamma;
}

inline float elu_scalar(float x, float alpha) {
  return x >= 0.0f ? x : (std::exp(x) - 1.0f) * alpha;
}

inline float celu_scalar(float x, float alpha) {
  if (std::isnan(x)) return x;
  float g = (std::exp(x / alpha) - 1.0f) * alpha;
  return (x > 0.0f ? x : 0.0f) + (g < 0.0f ? g : 0.0f);
}

// -inf gives +0, the limit, not -inf * tanh(0).
inline float mish_scalar(float x) {
  if (x == -std::numeric_limits<float>::infinity()) return 0.0f;
  float sp = std::log1p(std::exp(-std::fabs(x))) + (x > 0.0f ? x : 0.0f);
  return x * std::tanh(sp);
}

// 1 / (1 + e^-z) without overflow for large |z|.
inline float logistic_scalar(float z) {
  if (z >= 0.0f) return 1.0f / (std::exp(-z) + 1.0f);
  float e = std::exp(z);
  return e / (e + 1.0f);
}

inline float quick_gelu_scalar(float x, float alpha) {
  if (x == -std::numeric_limits<float>::infinity()) return 0.0f;
  return x * logistic_scalar(alpha * x);
}

// 0.5 x (1 + erf(x / sqrt 2)), in double precision.
inline double gelu_erf_f64(double d) {
  if (d == -std::numeric_limits<double>::infinity()) return 0.0;
  double t = d * 0.7071067811865476;
  double e = std::isnan(t) ? t : erf_f64(t) + 1.0;
  return (d * 0.5) * e;
}

// 0.5 x (1 + tanh(c1 (x + c2 x^3))), in double precision; the constants are
// the single-precision 0.7978846 and 0.044715 widened.
inline double gelu_tanh_f64(double d) {
  if (d == -std::numeric_limits<double>::infinity()) return 0.0;
  double t = ((d * 0.044714998453855515) * d) * d + d;
  t = t * 0.7978845834732056;
  return (std::tanh(t) + 1.0) * (d * 0.5);
}

inline float gelu_erf_scalar(float x) { return static_cast<float>(gelu_erf_f64(x)); }
inline float gelu_tanh_scalar(float x) { return static_cast<float>(gelu_tanh_f64(x)); }

}  // namespace dovra::ep_cpu::activation
