// Selection operators: arg-reductions, TopK, NonZero, NonMaxSuppression,
// OneHot, Compress and Unique. Most of their output extents depend on the
// tensor contents (how many elements are non-zero, unique or kept), so those
// extents are fresh symbols; every extent that shapes, attributes or known
// contents decide is kept exact.
#pragma once

#include <cstdint>

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// ArgMax and ArgMin; errors carry the node's own operator type.
Result<void, InferError> infer_argmax_argmin(InferContext& ctx);
// TopK 1 takes k from its attribute, TopK 10 and 11 from input 1.
Result<void, InferError> infer_topk_v1(InferContext& ctx);
Result<void, InferError> infer_topk_v10(InferContext& ctx);
// Both TopK forms: `k` is the requested count when `k_known` is set.
Result<void, InferError> infer_topk(InferContext& ctx, bool k_known, int64_t k);
Result<void, InferError> infer_nonzero(InferContext& ctx);
Result<void, InferError> infer_non_max_suppression(InferContext& ctx);
Result<void, InferError> infer_one_hot(InferContext& ctx);
Result<void, InferError> infer_compress(InferContext& ctx);
Result<void, InferError> infer_unique(InferContext& ctx);

void register_selection_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
