#include "dovra-ep-cpu/ops/normalization.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"
#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-ep-cpu/ops/normalization_common.hpp"

namespace dovra::ep_cpu {

using namespace norm_detail;

namespace {

// X and the scale of a two-input normalisation as f32, after the arity check.
struct XAndScale {
  F32Input x, scale;
};

ep::EpResult<XAndScale> read_x_and_scale(std::string_view op,
                                         std::span<const ep::TensorView> inputs,
                                         size_t outputs) {
  DOVRA_TRY(check_arity(op, inputs.size(), 2, 2, outputs, 1));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(op, inputs[0]));
  F32Input scale = DOVRA_TRY(kernel_input_as_f32(op, inputs[1]));
  return XAndScale{std::move(x), std::move(scale)};
}

}  // namespace

ep::EpResult<void> LayerNormKernel::execute(std::span<const ep::TensorView> inputs,
                                            std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "LayerNormalization";
  DOVRA_TRY(check_arity(kOp, inputs.size(), 2, 3, outputs.size(), 1));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kOp, inputs[0]));
  F32Input scale = DOVRA_TRY(kernel_input_as_f32(kOp, inputs[1]));
  std::optional<F32Input> bias;
  if (inputs.size() == 3) bias.emplace(DOVRA_TRY(kernel_input_as_f32(kOp, inputs[2])));
  std::optional<std::span<const float>> b;
  if (bias) b = bias->values();
  LayerNormOutput r =
      DOVRA_TRY(layer_norm_f32(x.values(), inputs[0].dims, scale.values(), b, epsilon_, axis_));
  DOVRA_TRY(write_output_from_f32(kOp, outputs[0], r.y));
  if (outputs.size() >= 2) DOVRA_TRY(write_output_from_f32(kOp, outputs[1], r.mean));
  if (outputs.size() >= 3) DOVRA_TRY(write_output_from_f32(kOp, outputs[2], r.inv_std_dev));
  return support::ok;
}

ep::EpResult<void> RmsNormKernel::execute(std::span<const ep::TensorView> inputs,
                                          std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "RMSNormalization";
  DOVRA_TRY(check_arity(kOp, inputs.size(), 2, 2, outputs.size(), 1));
  if (outputs[0].dtype != inputs[0].dtype)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("RMSNormalization: output dtype {} must match X dtype {}",
                    type_name(outputs[0].dtype), type_name(inputs[0].dtype))));
  auto [x, scale] = DOVRA_TRY(read_x_and_scale(kOp, inputs, outputs.size()));
  std::vector<float> y = DOVRA_TRY(
      rms_norm_f32(x.values(), inputs[0].dims, scale.values(), inputs[1].dims, epsilon_, axis_));
  return write_output_from_f32(kOp, outputs[0], y);
}

ep::EpResult<void> SimplifiedLayerNormKernel::execute(std::span<const ep::TensorView> inputs,
                                                      std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "SimplifiedLayerNormalization";
  auto [x, scale] = DOVRA_TRY(read_x_and_scale(kOp, inputs, outputs.size()));
  std::span<const uint64_t> dims = inputs[0].dims;
  std::vector<float> y = DOVRA_TRY(
      rms_norm_f32(x.values(), dims, scale.values(), inputs[1].dims, epsilon_, axis_));
  DOVRA_TRY(write_output_from_f32(kOp, outputs[0], y));
  if (outputs.size() < 2) return support::ok;
  // rms_norm_f32 accepted the axis, so it is in range here.
  uint64_t axis = *normalize_axis(axis_, dims.size());
  uint64_t rows = dims_product(dims, 0, axis);
  uint64_t norm_size = dims_product(dims, axis, dims.size());
  std::vector<float> inv = inv_rms_rows(x.values(), 0, rows, norm_size, epsilon_);
  return write_output_from_f32(kOp, outputs[1], inv);
}

}  // namespace dovra::ep_cpu
