// Operators that rearrange a tensor's dimensions without touching its
// elements: Reshape, Transpose, Flatten, Squeeze, Unsqueeze, and CumSum,
// whose output keeps its input's type.
//
// Reshape, Squeeze and Unsqueeze sit at the end of Shape -> arithmetic ->
// target chains in exported models, so they read their target shape and axes
// from the known contents of input 1; what those contents do not decide is
// left unknown (or made a fresh symbol), never refused.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

Result<void, InferError> infer_reshape(InferContext& ctx);
Result<void, InferError> infer_transpose(InferContext& ctx);
Result<void, InferError> infer_flatten(InferContext& ctx);
// Before opset 13 the axes are the "axes" attribute, from 13 on input 1.
Result<void, InferError> infer_squeeze_v1(InferContext& ctx);
Result<void, InferError> infer_squeeze_v13(InferContext& ctx);
Result<void, InferError> infer_unsqueeze_v1(InferContext& ctx);
Result<void, InferError> infer_unsqueeze_v13(InferContext& ctx);
Result<void, InferError> infer_cumsum(InferContext& ctx);

// The bodies shared by both versions; no axes means "not given".
Result<void, InferError> squeeze_shape(InferContext& ctx, std::optional<std::vector<int64_t>> axes);
Result<void, InferError> unsqueeze_shape(InferContext& ctx, std::optional<std::vector<int64_t>> axes);

}  // namespace dovra::shape_inference
