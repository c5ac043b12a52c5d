#include "dovra-ep-cpu/ops/activation.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/activation/f32_pipeline.hpp"
#include "dovra-ep-cpu/kernels/activation/scalar_formulas.hpp"
#include "dovra-ep-cpu/ops/activation_fast_path.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-ir/layout.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using K = ActivationKind;
namespace act = activation;

// x * logistic(a x) in the given precision, without overflow either way.
template <class T>
T swish(T x, T a) {
  T z = a * x;
  if (z >= T(0)) return x * (T(1) / (std::exp(-z) + T(1)));
  T e = std::exp(z);
  return x * (e / (e + T(1)));
}

float silu_f32(float x) {
  if (x >= 0.0f) return x / (static_cast<float>(std::exp(-static_cast<double>(x))) + 1.0f);
  if (x == -std::numeric_limits<float>::infinity()) return 0.0f;
  float e = static_cast<float>(std::exp(static_cast<double>(x)));
  return x * e / (e + 1.0f);
}

double silu_f64(double x) {
  if (x >= 0.0) return x / (std::exp(-x) + 1.0);
  if (x == -std::numeric_limits<double>::infinity()) return 0.0;
  double e = std::exp(x);
  return x * e / (e + 1.0);
}

// The kind's slice body into output memory of n floats.
void run_slice(ActivationKind kind, float alpha, float second, const float* in, uint64_t n,
               float* out) {
  switch (kind) {
    case K::Elu: return act::elu_f32(in, n, out, n, alpha);
    case K::LeakyRelu: return act::leaky_relu_f32(in, n, out, n, alpha);
    case K::HardSigmoid: return act::hard_sigmoid_f32(in, n, out, n, alpha, second);
    case K::Selu: return act::selu_f32(in, n, out, n, alpha, second);
    case K::ThresholdedRelu: return act::thresholded_relu_f32(in, n, out, n, alpha);
    case K::Celu: return act::celu_f32(in, n, out, n, alpha);
    case K::Mish: return act::mish_f32(in, n, out, n);
    case K::Silu: return silu_f32_slice({in, n}, {out, n});
    case K::Swish:
      for (uint64_t i = 0; i < n; ++i) out[i] = swish(in[i], alpha);
      return;
  }
}

bool same_dense_layout(const ep::TensorView& in, const ep::TensorViewMut& out) {
  return std::ranges::equal(in.dims, out.dims) && std::ranges::equal(in.strides, out.strides) &&
         ir::is_dense_layout(in.dims, in.strides);
}

}  // namespace

std::string_view activation_kind_name(ActivationKind kind) {
  static constexpr std::string_view kNames[] = {"Elu",  "LeakyRelu", "HardSigmoid",
                                                "Selu", "ThresholdedRelu", "Swish",
                                                "Silu", "Celu",      "Mish"};
  return kNames[static_cast<uint32_t>(kind)];
}

void silu_f32_slice(std::span<const float> src, std::span<float> dst) {
  size_t n = std::min(src.size(), dst.size());
  for (size_t i = 0; i < n; ++i) dst[i] = silu_f32(src[i]);
}

float activation_formula_f32(ActivationKind kind, float x, float a, float b) {
  switch (kind) {
    case K::Elu: return act::elu_scalar(x, a);
    case K::LeakyRelu: return act::leaky_relu_scalar(x, a);
    case K::HardSigmoid: return act::hard_sigmoid_scalar(x, a, b);
    case K::Selu: return act::selu_scalar(x, a, b);
    case K::ThresholdedRelu: return act::thresholded_relu_scalar(x, a);
    case K::Swish: return swish(x, a);
    case K::Silu: return silu_f32(x);
    case K::Celu: return act::celu_scalar(x, a);
    case K::Mish: return act::mish_scalar(x);
  }
  return x;
}

double activation_formula_f64(ActivationKind kind, double x, double a, double b) {
  switch (kind) {
    case K::Elu: return x >= 0.0 ? x : a * std::expm1(x);
    case K::LeakyRelu: return x < 0.0 ? a * x : x;
    case K::HardSigmoid: {
      double v = a * x + b;
      v = v < 0.0 ? 0.0 : v;
      return v > 1.0 ? 1.0 : v;
    }
    case K::Selu: return x > 0.0 ? b * x : b * (a * (std::exp(x) - 1.0));
    case K::ThresholdedRelu: return a < x ? x : 0.0;
    case K::Swish: return swish(x, a);
    case K::Silu: return silu_f64(x);
    case K::Celu: {
      if (std::isnan(x)) return x;
      double g = a * (std::exp(x / a) - 1.0);
      return (x > 0.0 ? x : 0.0) + (g < 0.0 ? g : 0.0);
    }
    case K::Mish:
      if (x == -std::numeric_limits<double>::infinity()) return 0.0;
      return x * std::tanh((x > 0.0 ? x : 0.0) + std::log1p(std::exp(-std::fabs(x))));
  }
  return x;
}

ep::EpResult<void> ActivationKernel::execute(std::span<const ep::TensorView> inputs,
                                             std::span<ep::TensorViewMut> outputs) const {
  std::string_view name = activation_kind_name(kind_);
  DOVRA_TRY(check_arity(name, inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& in = inputs[0];
  const ep::TensorViewMut& out = outputs[0];
  if (in.dtype == DataType::Float32 && out.dtype == DataType::Float32 && kind_ != K::Swish &&
      in.data != nullptr && out.data != nullptr && same_dense_layout(in, out)) {
    uint64_t n = out.element_count();
    const std::byte* src = in.data + in.byte_offset;
    std::byte* dst = out.data + out.byte_offset;
    if (!act::byte_ranges_overlap(src, n * 4, dst, n * 4)) {
      run_slice(kind_, alpha_, second_, reinterpret_cast<const float*>(src), n,
                reinterpret_cast<float*>(dst));
      return support::ok;
    }
  }
  if (in.dtype == DataType::Float64) {
    std::vector<double> values = DOVRA_TRY(expect_f64_view(in));
    for (double& v : values) v = activation_formula_f64(kind_, v, alpha_, second_);
    return expect_f64_output(out, values);
  }
  F32Input x = DOVRA_TRY(kernel_input_as_f32(name, in));
  std::vector<float> y(x.size(), 0.0f);
  if (kind_ == K::Silu || kind_ == K::Celu || kind_ == K::Mish) {
    act::SerialScope serial;
    run_slice(kind_, alpha_, second_, x.values().data(), x.size(), y.data());
  } else {
    for (size_t i = 0; i < y.size(); ++i)
      y[i] = activation_formula_f32(kind_, x.values()[i], alpha_, second_);
  }
  return write_output_from_f32(name, out, y);
}

ep::EpResult<void> ReluKernel::execute(std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Relu", inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& in = inputs[0];
  if (dense_unary_fast_path(relu_unary_op(), in, outputs[0])) return support::ok;
  if (in.dtype == DataType::Float64) {
    std::vector<double> values = DOVRA_TRY(expect_f64_view(in));
    for (double& v : values) v = 0.0 > v ? 0.0 : v;
    return expect_f64_output(outputs[0], values);
  }
  F32Input x = DOVRA_TRY(kernel_input_as_f32("Relu", in));
  std::vector<float> y(x.values().begin(), x.values().end());
  for (float& v : y) v = 0.0f > v ? 0.0f : v;
  return write_output_from_f32("Relu", outputs[0], y);
}

}  // namespace dovra::ep_cpu
