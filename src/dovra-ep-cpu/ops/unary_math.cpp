#include "dovra-ep-cpu/ops/unary_math.hpp"

#include <cmath>
#include <vector>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernels/activation/f32_pipeline.hpp"
#include "dovra-ep-cpu/kernels/unary/erf_f64.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

// Two's-complement negation; the most negative value stays itself.
template <class T>
T wrapping_neg(T v) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(U(0) - static_cast<U>(v));
}

template <class T, class Read, class Write>
ep::EpResult<void> negate_integers(const ep::TensorView& in, const ep::TensorViewMut& out,
                                   Read read, Write write) {
  std::vector<T> values = DOVRA_TRY(read(in));
  for (T& v : values) v = wrapping_neg(v);
  return write(out, values);
}

template <class F>
ep::EpResult<void> map_f64(const ep::TensorView& in, const ep::TensorViewMut& out, F f) {
  std::vector<double> values = DOVRA_TRY(expect_f64_view(in));
  for (double& v : values) v = f(v);
  return expect_f64_output(out, values);
}

}  // namespace

ep::EpResult<void> UnaryMathKernel::execute(std::span<const ep::TensorView> inputs,
                                            std::span<ep::TensorViewMut> outputs) const {
  std::string_view name = unary_math_op_name(op_);
  DOVRA_TRY(check_arity(name, inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& in = inputs[0];
  const ep::TensorViewMut& out = outputs[0];
  if (op_ == UnaryMathKind::Neg && in.dtype == DataType::Int32)
    return negate_integers<int32_t>(in, out, &expect_i32_view, &expect_i32_output);
  if (op_ == UnaryMathKind::Neg && in.dtype == DataType::Int64)
    return negate_integers<int64_t>(in, out, &expect_i64_view, &expect_i64_output);
  if (in.dtype == DataType::Float64 && out.dtype == DataType::Float64) {
    UnaryMathKind op = op_;
    return map_f64(in, out, [op](double x) { return unary_math_f64(op, x); });
  }
  UnaryMathKind op = op_;
  return activation::f32_unary_pipeline(
      name, [&op](const float* i, uint64_t n, float* o) { unary_math_f32(op, i, n, o, n); }, in,
      out);
}

ep::EpResult<void> SqrtErfTanhKernel::execute(std::span<const ep::TensorView> inputs,
                                              std::span<ep::TensorViewMut> outputs) const {
  std::string_view name = sqrt_erf_tanh_name(op_);
  DOVRA_TRY(check_arity(name, inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& in = inputs[0];
  if (in.dtype == DataType::Float64) {
    switch (op_) {
      case SqrtErfTanh::Sqrt: return map_f64(in, outputs[0], [](double x) { return std::sqrt(x); });
      case SqrtErfTanh::Erf: return map_f64(in, outputs[0], &erf_f64);
      case SqrtErfTanh::Tanh: return map_f64(in, outputs[0], [](double x) { return std::tanh(x); });
    }
  }
  SqrtErfTanh op = op_;
  return activation::f32_unary_pipeline(
      name,
      [op](const float* i, uint64_t n, float* o) { unary_sqrt_erf_tanh_f32(op, i, n, o, n); }, in,
      outputs[0]);
}

}  // namespace dovra::ep_cpu
