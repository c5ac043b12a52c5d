// DynamicQuantizeLinear: x quantised to Uint8 with a scale and zero point
// taken from x's own range (0 always included).
#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "dovra-ep-cpu/ops/quantization_io.hpp"

namespace dovra::ep_cpu {

ep::EpResult<void> DynamicQuantizeLinearKernel::execute(std::span<const ep::TensorView> inputs,
                                                        std::span<ep::TensorViewMut> outputs) const {
  using ir::DataType;
  DOVRA_TRY(check_arity("DynamicQuantizeLinear", inputs.size(), 1, 1, outputs.size(), 3));
  if (inputs[0].dtype != DataType::Float32)
    return support::err(ep::EpError::kernel_failed(fmt::format(
        "DynamicQuantizeLinear: input dtype must be Float32 per the ONNX schema, got {}; cast the "
        "input to Float32 or use QuantizeLinear with a BFloat16 scale",
        ir::data_type_name(inputs[0].dtype))));
  if (outputs[0].dtype != DataType::Uint8 || outputs[1].dtype != DataType::Float32 ||
      outputs[2].dtype != DataType::Uint8)
    return support::err(
        ep::EpError::kernel_failed("DynamicQuantizeLinear: output dtypes must be Uint8, Float32, Uint8"));
  F32Input x = DOVRA_TRY(read_float_input_as_f32("DynamicQuantizeLinear", inputs[0]));
  const quantization::DynamicQuantParams params = quantization::dynamic_quant_params(x.values());
  std::vector<uint8_t> y(x.size());
  quantization::dynamic_quantize_values(x.values(), params, y.data());
  DOVRA_TRY(write_output_bytes(outputs[0], y));
  const float scale[1] = {params.scale};
  DOVRA_TRY(write_float_output(outputs[1], scale));
  const uint8_t zero_point[1] = {params.zero_point};
  return write_output_bytes(outputs[2], zero_point);
}

}  // namespace dovra::ep_cpu
