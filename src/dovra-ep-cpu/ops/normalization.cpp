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
  std::optional<uint64_t> bias_count;
  if (bias) bias_count = bias->size();
  LayerNormGeometry g =
      DOVRA_TRY(layer_norm_geometry(inputs[0].dims, scale.size(), bias_count, axis_));
  std::vector<float> mean(g.rows), inv(g.rows);
  const float* b = bias ? bias->values().data() : nullptr;
  ep::TensorViewMut& y_out = outputs[0];
  const uint64_t n = x.size();
  if (f32_output_is_direct(y_out, n, x.values().data(), n)) {
    DOVRA_TRY(y_out.check_raw_layout());
    layer_norm_all_rows(x.values().data(), g.rows, g.norm_size, scale.values().data(), b, epsilon_,
                        y_out.contiguous_span<float>().data(), mean.data(), inv.data());
  } else {
    std::vector<float> y(n, 0.0f);
    layer_norm_all_rows(x.values().data(), g.rows, g.norm_size, scale.values().data(), b, epsilon_,
                        y.data(), mean.data(), inv.data());
    DOVRA_TRY(write_output_from_f32(kOp, y_out, y));
  }
  if (outputs.size() >= 2) DOVRA_TRY(write_output_from_f32(kOp, outputs[1], mean));
  if (outputs.size() >= 3) DOVRA_TRY(write_output_from_f32(kOp, outputs[2], inv));
  return support::ok;
}

namespace {

// Y of an RMS normalisation: straight into a contiguous Float32 output that
// does not overlap X, else through an owned vector and the output writer.
ep::EpResult<void> rms_norm_to_output(std::string_view op, const XAndScale& in,
                                      std::span<const ep::TensorView> inputs,
                                      ep::TensorViewMut& out, float epsilon, int64_t axis) {
  std::span<const float> x = in.x.values();
  if (f32_output_is_direct(out, x.size(), x.data(), x.size())) {
    DOVRA_TRY(out.check_raw_layout());
    return rms_norm_f32_into(x, inputs[0].dims, in.scale.values(), inputs[1].dims, epsilon, axis,
                             out.contiguous_span<float>());
  }
  std::vector<float> y = DOVRA_TRY(
      rms_norm_f32(x, inputs[0].dims, in.scale.values(), inputs[1].dims, epsilon, axis));
  return write_output_from_f32(op, out, y);
}

}  // namespace

ep::EpResult<void> RmsNormKernel::execute(std::span<const ep::TensorView> inputs,
                                          std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "RMSNormalization";
  DOVRA_TRY(check_arity(kOp, inputs.size(), 2, 2, outputs.size(), 1));
  if (outputs[0].dtype != inputs[0].dtype)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("RMSNormalization: output dtype {} must match X dtype {}",
                    type_name(outputs[0].dtype), type_name(inputs[0].dtype))));
  XAndScale in = DOVRA_TRY(read_x_and_scale(kOp, inputs, outputs.size()));
  return rms_norm_to_output(kOp, in, inputs, outputs[0], epsilon_, axis_);
}

ep::EpResult<void> SimplifiedLayerNormKernel::execute(std::span<const ep::TensorView> inputs,
                                                      std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "SimplifiedLayerNormalization";
  XAndScale in = DOVRA_TRY(read_x_and_scale(kOp, inputs, outputs.size()));
  std::span<const uint64_t> dims = inputs[0].dims;
  DOVRA_TRY(rms_norm_to_output(kOp, in, inputs, outputs[0], epsilon_, axis_));
  if (outputs.size() < 2) return support::ok;
  // The normalisation accepted the axis, so it is in range here.
  uint64_t axis = *normalize_axis(axis_, dims.size());
  uint64_t rows = dims_product(dims, 0, axis);
  uint64_t norm_size = dims_product(dims, axis, dims.size());
  std::vector<float> inv = inv_rms_rows(in.x.values(), 0, rows, norm_size, epsilon_);
  return write_output_from_f32(kOp, outputs[1], inv);
}

}  // namespace dovra::ep_cpu
