// The classic machine-learning operators of ai.onnx.ml and the default
// domain's text-feature operators. Their main work is the output element
// type, which often differs from the input's: strings become integers,
// integers strings, anything Float32.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// Normalizer, Scaler: input 0's shape as Float32.
Result<void, InferError> infer_float_same_shape(InferContext& ctx);
// LabelEncoder from version 2: the type of the mapped values.
Result<void, InferError> infer_label_encoder(InferContext& ctx);
// LabelEncoder 1 and CategoryMapper: the type of the one default given.
Result<void, InferError> infer_label_encoder_v1(InferContext& ctx);
Result<void, InferError> infer_string_normalizer(InferContext& ctx);
Result<void, InferError> infer_tfidf_vectorizer(InferContext& ctx);
Result<void, InferError> infer_array_feature_extractor(InferContext& ctx);

void register_ml_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
