// Split and the gathers: operators that cut a tensor into pieces or read
// elements out of it by index. Gather also carries known contents, so a
// Shape -> Gather chain in an exported graph keeps its extents as known
// integers for the Concat and Reshape that follow.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// Sizes from the "split" attribute (older opsets) or the known contents of
// input 1 (newer ones), or an even split by "num_outputs" or the output count.
Result<void, InferError> infer_split(InferContext& ctx);
Result<void, InferError> infer_gather(InferContext& ctx);
Result<void, InferError> infer_gather_elements(InferContext& ctx);
Result<void, InferError> infer_gather_nd(InferContext& ctx);

}  // namespace dovra::shape_inference
