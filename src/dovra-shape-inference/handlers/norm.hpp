// Normalisation, softmax and reduction operators: the layer normalisations
// and their skip forms, RMSNormalization, the shape-preserving normalisations
// and Softmax, com.microsoft GroupQueryAttention, and the ten Reduce
// operators.
//
// What these handlers cannot tell from what is known they leave unknown; they
// refuse only an axis outside the input's rank, which no kernel could honour.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// Output 0 is input 0's type (Softmax, LogSoftmax, BatchNormalization,
// InstanceNormalization, RotaryEmbedding).
Result<void, InferError> infer_copy_input0(InferContext& ctx);
// LayerNormalization and SimplifiedLayerNormalization: output 0 as input 0,
// the mean and inverse deviation with unit extents from "axis" on.
Result<void, InferError> infer_layer_norm(InferContext& ctx);
Result<void, InferError> infer_skip_layer_norm(InferContext& ctx);
Result<void, InferError> infer_skip_simplified_layer_norm(InferContext& ctx);
// Output 0 has input 0's shape and the scale's element type.
Result<void, InferError> infer_rms_norm(InferContext& ctx);
Result<void, InferError> infer_group_query_attention(InferContext& ctx);
// Every Reduce operator at every opset: axes from the attribute or input 1.
Result<void, InferError> infer_reduce(InferContext& ctx);

void register_norm_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
