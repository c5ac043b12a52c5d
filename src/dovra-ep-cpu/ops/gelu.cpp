#include "dovra-ep-cpu/ops/gelu.hpp"

#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/contrib_fused/contrib_fused.hpp"
#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/activation/f32_pipeline.hpp"
#include "dovra-ep-cpu/kernels/activation/scalar_formulas.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using support::err;
namespace act = activation;


// A Float64 tensor into a Float64 output is computed in double precision.
ep::EpResult<bool> try_gelu_f64(bool tanh, const ep::TensorView& in, const ep::TensorViewMut& out) {
  if (in.dtype != DataType::Float64 || out.dtype != DataType::Float64) return false;
  std::vector<double> values = DOVRA_TRY(expect_f64_view(in));
  for (double& v : values) v = tanh ? act::gelu_tanh_f64(v) : act::gelu_erf_f64(v);
  DOVRA_TRY(expect_f64_output(out, values));
  return true;
}

ep::EpResult<void> run_gelu(bool tanh, std::span<const ep::TensorView> inputs,
                            std::span<ep::TensorViewMut> outputs) {
  DOVRA_TRY(check_arity("Gelu", inputs.size(), 1, 1, outputs.size(), 1));
  if (DOVRA_TRY(try_gelu_f64(tanh, inputs[0], outputs[0]))) return support::ok;
  if (tanh)
    return act::f32_unary_pipeline(
        "Gelu", [](const float* i, uint64_t n, float* o) { act::gelu_tanh_f32(i, n, o, n); },
        inputs[0], outputs[0]);
  return act::f32_unary_pipeline(
      "Gelu", [](const float* i, uint64_t n, float* o) { act::gelu_erf_f32(i, n, o, n); },
      inputs[0], outputs[0]);
}


}  // namespace

ep::EpResult<void> check_float_operand_dtypes(std::string_view name,
                                              std::span<const ep::TensorView> inputs,
                                              std::span<const ep::TensorViewMut> outputs) {
  DataType t = inputs[0].dtype;
  if (!is_half_or_single(t))
    return err(ep::EpError::kernel_failed(fmt::format(
        "{}: unsupported dtype {}; expected Float16, BFloat16, or Float32", name, ir::data_type_name(t))));
  bool mismatch = inputs.size() > 1 && inputs[1].data != nullptr && inputs[1].dtype != t;
  for (const ep::TensorViewMut& o : outputs) mismatch = mismatch || o.dtype != t;
  if (mismatch)
    return err(ep::EpError::kernel_failed(
        fmt::format("{}: input and output dtypes must all match (got input {}, output {})", name,
                    ir::data_type_name(t), ir::data_type_name(outputs[0].dtype))));
  return support::ok;
}

ep::EpResult<void> GeluKernel::execute(std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs) const {
  return run_gelu(tanh_, inputs, outputs);
}

ep::EpResult<void> ContribGeluKernel::execute(std::span<const ep::TensorView> inputs,
                                              std::span<ep::TensorViewMut> outputs) const {
  return run_gelu(false, inputs, outputs);
}

ep::EpResult<void> QuickGeluKernel::execute(std::span<const ep::TensorView> inputs,
                                            std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("QuickGelu", inputs.size(), 1, 1, outputs.size(), 1));
  DOVRA_TRY(check_float_operand_dtypes("QuickGelu", inputs, outputs));
  float alpha = alpha_;
  return act::f32_unary_pipeline(
      "QuickGelu",
      [alpha](const float* i, uint64_t n, float* o) { act::quick_gelu_f32(alpha, i, n, o, n); },
      inputs[0], outputs[0]);
}

ep::EpResult<void> BiasGeluKernel::execute(std::span<const ep::TensorView> inputs,
                                           std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("BiasGelu", inputs.size(), 2, 2, outputs.size(), 1));
  DOVRA_TRY(check_float_operand_dtypes("BiasGelu", inputs, outputs));
  F32Input x = DOVRA_TRY(kernel_input_as_f32("BiasGelu", inputs[0]));
  F32Input bias = DOVRA_TRY(kernel_input_as_f32("BiasGelu", inputs[1]));
  uint64_t c = DOVRA_TRY(check_bias_last_dim("BiasGelu", inputs[0].dims, bias.size()));
  const ep::TensorViewMut& out = outputs[0];
  if (c == 0) return write_output_from_f32("BiasGelu", out, {});
  uint64_t n = x.size();
  std::byte* out_addr = out.data + out.byte_offset;
  if (out.dtype == DataType::Float32 && out.data != nullptr && out.is_contiguous() &&
      out.element_count() == n &&
      !act::byte_ranges_overlap(x.values().data(), n * 4, out_addr, n * 4) &&
      !act::byte_ranges_overlap(bias.values().data(), c * 4, out_addr, n * 4)) {
    DOVRA_TRY(out.check_raw_layout());
    act::bias_gelu_erf_f32(bias.values().data(), c, x.values().data(), n,
                           reinterpret_cast<float*>(out_addr), n);
    return support::ok;
  }
  std::vector<float> y(n, 0.0f);
  {
    act::SerialScope serial;
    act::bias_gelu_erf_f32(bias.values().data(), c, x.values().data(), n, y.data(), n);
  }
  return write_output_from_f32("BiasGelu", out, y);
}

}  // namespace dovra::ep_cpu
