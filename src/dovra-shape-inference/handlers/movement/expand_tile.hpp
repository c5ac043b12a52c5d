// Operators whose output extents come from the contents of other inputs
// rather than from input 0's shape: Expand (a broadcast target), Tile
// (repeat counts), Range (start, limit and delta), CenterCropPad (target
// extents) and Col2Im (image and block shapes). What the known contents do
// not decide becomes a fresh symbol, or leaves the output unknown where the
// whole shape depends on it; none of them writes known contents.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

Result<void, InferError> infer_expand(InferContext& ctx);
Result<void, InferError> infer_tile(InferContext& ctx);
Result<void, InferError> infer_range(InferContext& ctx);
Result<void, InferError> infer_center_crop_pad(InferContext& ctx);
Result<void, InferError> infer_col2im(InferContext& ctx);

}  // namespace dovra::shape_inference
