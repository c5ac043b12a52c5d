// QuantizeLinear, DequantizeLinear and DynamicQuantizeLinear, with the check
// of the scale and zero-point shapes the first two share: per-tensor (scalar
// scale), per-axis (1-D scale along `axis`) and, from opset 21, blocked (a
// scale of the input's rank, `block_size` elements per scale along `axis`).
// Only mismatches provable from constant extents are reported.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

Result<void, InferError> validate_quantize_params(const InferContext& ctx);

Result<void, InferError> infer_quantize_linear(InferContext& ctx);
Result<void, InferError> infer_dequantize_linear(InferContext& ctx);
Result<void, InferError> infer_dynamic_quantize_linear(InferContext& ctx);

}  // namespace dovra::shape_inference
