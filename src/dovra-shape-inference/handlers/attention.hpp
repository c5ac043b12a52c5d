// Attention operators of the matrix-product family: the default-domain
// Attention and the com.microsoft Attention, MultiHeadAttention and
// FusedAttention. They derive the attention output and, where the node
// declares them, the present key/value caches and the score output from the
// shapes of query, key and value, the head counts and the past cache.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// Attention (default domain, from 23): Q, K, V of rank 3 (heads folded into
// the hidden axis, counts from attributes) or rank 4 (heads explicit).
Result<void, InferError> infer_attention(InferContext& ctx);
// com.microsoft Attention: packed input times packed QKV weights.
Result<void, InferError> infer_contrib_attention(InferContext& ctx);
Result<void, InferError> infer_multi_head_attention(InferContext& ctx);
// Two chained matrix products, softmax(Q Kᵀ) V, on the operands as given.
Result<void, InferError> infer_fused_attention(InferContext& ctx);

}  // namespace dovra::shape_inference
