// DepthToSpace and SpaceToDepth: blocks of b x b spatial positions moved into
// (or out of) the channel axis of an (N, C, H, W) tensor.
#pragma once

#include <cstdint>
#include <string_view>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// The "blocksize" attribute: a required integer above 0.
Result<int64_t, InferError> read_blocksize(const InferContext& ctx, std::string_view op);

Result<void, InferError> infer_depth_to_space(InferContext& ctx);
Result<void, InferError> infer_space_to_depth(InferContext& ctx);

}  // namespace dovra::shape_inference
