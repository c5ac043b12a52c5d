// Operators that write elements into a copy of their data input: the
// scatters, TensorScatter (a KV-cache update) and Trilu. Their output keeps
// the data input's type; the handlers only check the ranks and extents of
// the other inputs against it.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// Scatter and ScatterElements; errors carry the node's own operator type.
Result<void, InferError> infer_scatter_elements(InferContext& ctx);
Result<void, InferError> infer_scatter_nd(InferContext& ctx);
Result<void, InferError> infer_tensor_scatter(InferContext& ctx);
Result<void, InferError> infer_trilu(InferContext& ctx);

}  // namespace dovra::shape_inference
