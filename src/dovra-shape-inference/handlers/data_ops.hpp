// Data, cast and random operators: where known contents enter the graph
// (Constant, Shape, Size, ConstantOfShape) or pass through it (Cast,
// Identity), and the operators whose outputs copy or restate an input's type.
#pragma once

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

Result<void, InferError> infer_shape(InferContext& ctx);
Result<void, InferError> infer_size(InferContext& ctx);
Result<void, InferError> infer_constant(InferContext& ctx);
Result<void, InferError> infer_constant_of_shape(InferContext& ctx);
Result<void, InferError> infer_cast(InferContext& ctx);
Result<void, InferError> infer_cast_like(InferContext& ctx);
Result<void, InferError> infer_identity(InferContext& ctx);
Result<void, InferError> infer_dropout(InferContext& ctx);
Result<void, InferError> infer_eye_like(InferContext& ctx);

// RandomNormal, RandomUniform: the shape comes from the "shape" attribute.
Result<void, InferError> infer_random(InferContext& ctx);
// RandomNormalLike, RandomUniformLike, Bernoulli: input 0's shape.
Result<void, InferError> infer_random_like(InferContext& ctx);
Result<void, InferError> infer_multinomial(InferContext& ctx);

}  // namespace dovra::shape_inference
