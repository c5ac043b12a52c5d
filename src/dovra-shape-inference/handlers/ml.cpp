#include "dovra-shape-inference/handlers/ml.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-shape-inference/handlers/norm.hpp"

namespace dovra::shape_inference {
namespace {

bool has_attr(const InferContext& ctx, std::string_view name) { return ctx.node.attribute(name) != nullptr; }

// The element type of a tensor-valued attribute, when it is one.
std::optional<DataType> tensor_attr_type(const InferContext& ctx, std::string_view name) {
  const ir::AttributeValue* a = ctx.node.attribute(name);
  const ir::TensorData* t = a ? a->as_tensor() : nullptr;
  return t ? std::optional(t->dtype) : std::nullopt;
}

// The mapped values decide first, the default value second.
std::optional<DataType> label_encoder_type(const InferContext& ctx) {
  if (has_attr(ctx, "values_strings")) return DataType::String;
  if (has_attr(ctx, "values_int64s")) return DataType::Int64;
  if (has_attr(ctx, "values_floats")) return DataType::Float32;
  if (auto t = tensor_attr_type(ctx, "values_tensor")) return t;
  if (has_attr(ctx, "default_string")) return DataType::String;
  if (has_attr(ctx, "default_int64")) return DataType::Int64;
  if (has_attr(ctx, "default_float")) return DataType::Float32;
  return tensor_attr_type(ctx, "default_tensor");
}

// Text features take a batch of rows (rank 2) or one row (rank 1).
Result<const TensorType*, InferError> text_feature_input(const InferContext& ctx, std::string_view op) {
  const TensorType* in = ctx.input_type(0);
  if (in && in->shape->size() != 1 && in->shape->size() != 2)
    return support::err(InferError::InvalidRank{std::string(op), 0, in->shape->size(), "input must be rank 1 or 2"});
  return in;
}

// One feature per n-gram index: the largest index plus one.
std::optional<int64_t> tfidf_feature_count(const InferContext& ctx) {
  const auto indexes = attr_ints(ctx, "ngram_indexes");
  if (!indexes || indexes->empty()) return std::nullopt;
  const int64_t m = *std::max_element(indexes->begin(), indexes->end());
  if (m < -1 || m == INT64_MAX) return std::nullopt;
  return m + 1;
}

}  // namespace

Result<void, InferError> infer_float_same_shape(InferContext& ctx) {
  if (const Shape* s = ctx.input_shape(0)) ctx.set_output(0, TensorType{DataType::Float32, *s});
  return support::ok;
}

Result<void, InferError> infer_label_encoder(InferContext& ctx) {
  const Shape* s = ctx.input_shape(0);
  const auto dtype = label_encoder_type(ctx);
  if (s && dtype) ctx.set_output(0, TensorType{*dtype, *s});
  return support::ok;
}

Result<void, InferError> infer_label_encoder_v1(InferContext& ctx) {
  const Shape* s = ctx.input_shape(0);
  if (!s) return support::ok;
  // Exactly one default names the direction of the mapping.
  const bool to_string = has_attr(ctx, "default_string");
  const bool to_int = has_attr(ctx, "default_int64");
  if (to_string == to_int) return support::ok;
  ctx.set_output(0, TensorType{to_string ? DataType::String : DataType::Int64, *s});
  return support::ok;
}

Result<void, InferError> infer_string_normalizer(InferContext& ctx) {
  const TensorType* in = DOVRA_TRY(text_feature_input(ctx, "StringNormalizer"));
  if (!in) return support::ok;
  // Stop-word removal can shorten the last axis.
  Shape out = *in->shape;
  out.back() = ctx.fresh_symbol();
  ctx.set_output(0, TensorType{DataType::String, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_tfidf_vectorizer(InferContext& ctx) {
  const TensorType* in = DOVRA_TRY(text_feature_input(ctx, "TfIdfVectorizer"));
  if (!in) return support::ok;
  const auto count = tfidf_feature_count(ctx);
  DimExpr features = count ? DimExpr::constant(*count) : ctx.fresh_symbol();
  const Shape& s = *in->shape;
  ctx.set_output(0, TensorType{DataType::Float32, s.size() == 1 ? Shape{features} : Shape{s[0], features}});
  return support::ok;
}

Result<void, InferError> infer_array_feature_extractor(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  if (x->shape->empty())
    return support::err(InferError::InvalidRank{"ArrayFeatureExtractor", 0, 0, "input must have rank at least 1"});
  const Shape* indices = ctx.input_shape(1);
  if (!indices) return support::ok;
  if (indices->size() != 1)
    return support::err(InferError::InvalidRank{"ArrayFeatureExtractor", 1, indices->size(), "indices must be rank 1"});
  Shape out = *x->shape;
  out.back() = (*indices)[0];
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

void register_ml_handlers(ShapeInferenceRegistry& registry) {
  registry.register_handler("ai.onnx.ml", "ArrayFeatureExtractor", 1, infer_array_feature_extractor);
  registry.register_handler("ai.onnx.ml", "Binarizer", 1, infer_copy_input0);
  registry.register_handler("ai.onnx.ml", "CategoryMapper", 1, infer_label_encoder_v1);
  registry.register_handler("ai.onnx.ml", "Imputer", 1, infer_copy_input0);
  registry.register_handler("ai.onnx.ml", "LabelEncoder", 1, infer_label_encoder_v1);
  registry.register_handler("ai.onnx.ml", "LabelEncoder", 2, infer_label_encoder);
  registry.register_handler("ai.onnx.ml", "LabelEncoder", 4, infer_label_encoder);
  registry.register_handler("ai.onnx.ml", "Normalizer", 1, infer_float_same_shape);
  registry.register_handler("ai.onnx.ml", "Scaler", 1, infer_float_same_shape);
  registry.register_handler("", "StringNormalizer", 10, infer_string_normalizer);
  registry.register_handler("", "TfIdfVectorizer", 9, infer_tfidf_vectorizer);
}

}  // namespace dovra::shape_inference
