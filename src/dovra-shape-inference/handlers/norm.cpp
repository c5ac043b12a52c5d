#include "dovra-shape-inference/handlers/norm.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/elementwise.hpp"
#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

// An axis of a rank-r input as a position. A scalar counts as rank 1 here,
// so axis 0 (or -1) names it. Any other axis is refused: clamping it would
// normalise or reduce over axes the model never asked for.
Result<size_t, InferError> axis_position(const InferContext& ctx, int64_t axis, size_t rank) {
  const std::optional<uint64_t> v = support::normalize_axis(axis, std::max<size_t>(rank, 1));
  if (!v)
    return support::err(
        InferError(InferError::Invalid{ctx.op(), fmt::format("axis {} is out of range for rank {}", axis, rank)}));
  return static_cast<size_t>(*v);
}

// The mean / inverse-deviation outputs: unit extents from `from` on, in
// the statistics' own element type (not X's).
TensorType statistics_type(const TensorType& x, size_t from, DataType dtype) {
  Shape s = *x.shape;
  for (size_t i = from; i < s.size(); ++i) s[i] = DimExpr::constant(1);
  return TensorType{dtype, std::move(s)};
}

// "stash_type" names the statistics' element type, float32 by default as
// ONNX types it; a code that is no element type keeps the default.
DataType stash_type(const InferContext& ctx) {
  const auto code = attr_int(ctx, "stash_type");
  return code ? element_type_from_attr(*code).value_or(DataType::Float32) : DataType::Float32;
}

// GroupQueryAttention's present key/value length: max(past length, total
// length) when both are known constants, else a fresh symbol.
DimExpr present_length(InferContext& ctx) {
  const ShapeData* total = ctx.input_count() >= 7 ? ctx.input_values(6) : nullptr;
  const Shape* past = ctx.input_shape(3);
  if (total && total->dims.empty() && !total->values.empty() && past && past->size() == 4) {
    const auto t = total->values[0].as_constant();
    const auto p = (*past)[2].as_constant();
    if (t && p) return DimExpr::constant(std::max(*p, *t));
  }
  return ctx.fresh_symbol();
}

// The reduced axes (sorted, unique), or none when they exist but are not
// known. An empty list means no axis was named.
Result<std::optional<std::vector<size_t>>, InferError> reduce_axes(const InferContext& ctx, size_t rank) {
  std::optional<std::vector<int64_t>> given = attr_ints(ctx, "axes");
  if (!given && ctx.input_count() >= 2) given = known_ints(ctx, 1);
  const bool axes_input = ctx.node.inputs.size() >= 2 && ctx.node.inputs[1].has_value();
  if (!given && axes_input) return std::optional<std::vector<size_t>>();
  std::vector<size_t> out;
  for (int64_t a : given.value_or(std::vector<int64_t>{})) out.push_back(DOVRA_TRY(axis_position(ctx, a, rank)));
  // An axis named twice (directly or through its negative form) is reduced once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return std::optional(std::move(out));
}

}  // namespace

Result<void, InferError> infer_copy_input0(InferContext& ctx) {
  if (const TensorType* x = ctx.input_type(0)) ctx.set_output(0, *x);
  return support::ok;
}

Result<void, InferError> infer_layer_norm(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const size_t axis = DOVRA_TRY(axis_position(ctx, attr_int(ctx, "axis").value_or(-1), x->shape->size()));
  ctx.set_output(0, *x);
  const TensorType stats = statistics_type(*x, axis, stash_type(ctx));
  ctx.set_output(1, stats);
  ctx.set_output(2, stats);
  return support::ok;
}

Result<void, InferError> infer_skip_layer_norm(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  ctx.set_output(0, *x);
  // The skip forms keep their statistics in float32 whatever X is.
  const TensorType stats = statistics_type(*x, x->shape->empty() ? 0 : x->shape->size() - 1, DataType::Float32);
  ctx.set_output(1, stats);
  ctx.set_output(2, stats);
  // Output 3 is the sum of input, skip and bias.
  ctx.set_output(3, *x);
  return support::ok;
}

Result<void, InferError> infer_skip_simplified_layer_norm(InferContext& ctx) { return infer_skip_layer_norm(ctx); }

Result<void, InferError> infer_rms_norm(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  const TensorType* scale = ctx.input_type(1);
  if (x && scale) ctx.set_output(0, TensorType{scale->dtype, *x->shape});
  return support::ok;
}

Result<void, InferError> infer_group_query_attention(InferContext& ctx) {
  const TensorType* q = ctx.input_type(0);
  if (!q || q->shape->size() != 3) return support::ok;
  const Shape& qs = *q->shape;
  const auto heads = attr_int(ctx, "num_heads");
  const auto kv_heads = attr_int(ctx, "kv_num_heads");
  if (!heads || *heads <= 0 || !kv_heads || *kv_heads <= 0) return support::ok;
  // Packed: query, key and value arrive concatenated in input 0.
  const bool packed = ctx.node.inputs.size() < 2 || !ctx.node.inputs[1].has_value();
  DimExpr head_size;
  Shape out = qs;
  if (packed) {
    // Positive int64 heads: the sum is at most 3 * i64::MAX, computed wide.
    const __int128 parts = static_cast<__int128>(*heads) + 2 * static_cast<__int128>(*kv_heads);
    std::optional<DimExpr> h;
    if (parts <= INT64_MAX) h = DimExpr::div_exact(qs[2], DimExpr::constant(static_cast<int64_t>(parts)));
    head_size = h ? std::move(*h) : DimExpr::overflowed();
    out[2] = head_size * DimExpr::constant(*heads);
  } else {
    const Shape* k = ctx.input_shape(1);
    if (!k || k->size() != 3) return support::ok;
    auto h = DimExpr::div_exact((*k)[2], DimExpr::constant(*kv_heads));
    head_size = h ? std::move(*h) : DimExpr::overflowed();
  }
  ctx.set_output(0, TensorType{q->dtype, std::move(out)});
  if (ctx.output_count() < 2) return support::ok;
  const TensorType present{q->dtype, Shape{qs[0], DimExpr::constant(*kv_heads), present_length(ctx), head_size}};
  ctx.set_output(1, present);
  ctx.set_output(2, present);
  return support::ok;
}

Result<void, InferError> infer_reduce(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  const bool keepdims = attr_int(ctx, "keepdims").value_or(1) != 0;
  const bool noop_when_empty = attr_int(ctx, "noop_with_empty_axes").value_or(0) != 0;
  auto axes = DOVRA_TRY(reduce_axes(ctx, in.size()));
  if (!axes) return support::ok;
  if (axes->empty()) {
    if (noop_when_empty) {
      ctx.set_output(0, *x);
      return support::ok;
    }
    for (size_t i = 0; i < in.size(); ++i) axes->push_back(i);
  }
  Shape out;
  for (size_t i = 0; i < in.size(); ++i) {
    const bool reduced = std::binary_search(axes->begin(), axes->end(), i);
    if (!reduced)
      out.push_back(in[i]);
    else if (keepdims)
      out.push_back(DimExpr::constant(1));
  }
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

void register_norm_handlers(ShapeInferenceRegistry& registry) {
  registry.register_handler("", "LayerNormalization", 1, infer_layer_norm);
  registry.register_handler("com.microsoft", "LayerNormalization", 1, infer_layer_norm);
  registry.register_handler("com.microsoft", "SkipLayerNormalization", 1, infer_skip_layer_norm);
  registry.register_handler("com.microsoft", "SkipSimplifiedLayerNormalization", 1, infer_skip_simplified_layer_norm);
  registry.register_handler("com.microsoft", "SimplifiedLayerNormalization", 1, infer_layer_norm);
  registry.register_handler("", "SimplifiedLayerNormalization", 1, infer_layer_norm);
  registry.register_handler("", "Softmax", 1, infer_copy_input0);
  registry.register_handler("", "LogSoftmax", 1, infer_copy_input0);
  registry.register_handler("", "BatchNormalization", 9, infer_copy_input0);
  registry.register_handler("", "BatchNormalization", 14, infer_copy_input0);
  registry.register_handler("", "BatchNormalization", 15, infer_copy_input0);
  registry.register_handler("", "InstanceNormalization", 6, infer_copy_input0);
  registry.register_handler("", "LRN", 1, infer_same_as_input);
  registry.register_handler("", "MeanVarianceNormalization", 9, infer_same_as_input);
  registry.register_handler("", "RMSNormalization", 23, infer_rms_norm);
  registry.register_handler("", "RotaryEmbedding", 23, infer_copy_input0);
  registry.register_handler("com.microsoft", "GroupQueryAttention", 1, infer_group_query_attention);
  for (const char* op : {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                         "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"})
    registry.register_handler("", op, 1, infer_reduce);
}

}  // namespace dovra::shape_inference
