#include "dovra-shape-inference/handlers/custom_ops.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/compressed_sparse_attention.hpp"
#include "dovra-shape-inference/handlers/norm.hpp"

namespace dovra::shape_inference {
namespace {

bool present_input_slot(const InferContext& ctx, size_t k) {
  return k < ctx.node.inputs.size() && ctx.node.inputs[k].has_value();
}

// Input k's type when the node lists slot k with a value and its shape is
// known: an optional input left empty never stands in for another.
const TensorType* present_input(const InferContext& ctx, size_t k) {
  return present_input_slot(ctx, k) ? ctx.input_type(k) : nullptr;
}

// Sub-byte element types already count logical elements, one per value.
bool is_sub_byte(DataType t) {
  switch (t) {
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Float4E2M1:
    case DataType::Uint2:
    case DataType::Int2: return true;
    default: return false;
  }
}

}  // namespace

Result<std::optional<Shape>, InferError> require_input_rank(const InferContext& ctx, size_t k, size_t rank) {
  const Shape* s = ctx.input_shape(k);
  if (!s) return std::optional<Shape>();
  if (s->size() != rank)
    return support::err(InferError::InvalidRank{ctx.op(), k, s->size(), fmt::format("expected rank {}", rank)});
  return std::optional<Shape>(*s);
}

Result<int64_t, InferError> int_attr_or(const InferContext& ctx, std::string_view name, int64_t fallback) {
  const ir::AttributeValue* a = ctx.node.attribute(name);
  if (!a) return fallback;
  if (const int64_t* v = a->as_int()) return *v;
  return support::err(InferError::Invalid{ctx.op(), fmt::format("{} must be an integer", name)});
}

Result<void, InferError> require_one_output(const InferContext& ctx) {
  if (ctx.output_count() == 1) return support::ok;
  return support::err(InferError::Arity{ctx.op(), fmt::format("exactly {} output(s)", 1), ctx.output_count()});
}

Result<void, InferError> infer_single_output_copy(InferContext& ctx) {
  DOVRA_TRY(require_one_output(ctx));
  if (const TensorType* t = ctx.input_type(0)) ctx.set_output(0, *t);
  return support::ok;
}

Result<void, InferError> infer_causal_conv_with_state(InferContext& ctx) {
  // Inputs: input, weight, bias, past_state. The new state keeps the past
  // state's layout. Without one it holds the last k - 1 steps for a kernel
  // of k taps (weight (C, 1, k)), whatever the input's length: the input's
  // own shape would size it by the sequence instead.
  const TensorType* input = ctx.input_type(0);
  if (input) ctx.set_output(0, *input);
  if (ctx.output_count() < 2) return support::ok;
  if (const TensorType* past = present_input(ctx, 3)) {
    ctx.set_output(1, *past);
    return support::ok;
  }
  const Shape* weight = ctx.input_shape(1);
  if (!input || input->shape->size() != 3 || !weight || weight->size() != 3) return support::ok;
  const DimExpr& taps = (*weight)[2];
  if (taps.overflow()) return support::ok;
  if (const auto k = taps.as_constant(); k && *k < 1) return support::ok;  // no kernel to carry a state for
  const Shape& in = *input->shape;
  ctx.set_output(1, TensorType{input->dtype, Shape{in[0], in[1], DimExpr::sub(taps, DimExpr::constant(1))}});
  return support::ok;
}

Result<void, InferError> infer_linear_attention(InferContext& ctx) {
  // Inputs: query, key, value, past_state.
  const int64_t q_heads = DOVRA_TRY(int_attr_or(ctx, "q_num_heads", 0));
  const int64_t kv_heads = DOVRA_TRY(int_attr_or(ctx, "kv_num_heads", 0));
  const TensorType* query = ctx.input_type(0);
  const Shape* value = ctx.input_shape(2);
  if (query && value && query->shape->size() == 3 && value->size() == 3 && q_heads > 0 && kv_heads > 0) {
    // The value's hidden axis holds kv_heads heads; the output holds one per
    // head of the larger group. A width that does not divide stays
    // overflowed, which lowers to an opaque extent.
    const DimExpr per_head =
        DimExpr::div_exact(value->back(), DimExpr::constant(kv_heads)).value_or(DimExpr::overflowed());
    const Shape& qs = *query->shape;
    ctx.set_output(0, TensorType{query->dtype,
                                 Shape{qs[0], qs[1], per_head * DimExpr::constant(std::max(q_heads, kv_heads))}});
  }
  if (ctx.output_count() < 2) return support::ok;
  if (const TensorType* past = present_input(ctx, 3)) {
    ctx.set_output(1, *past);
  } else if (query && value && query->shape->size() == 3 && value->size() == 3 && q_heads > 0 && kv_heads > 0) {
    // Without a past the state starts at zeros: [B, kv_heads, d_k, d_v].
    const Shape& qs = *query->shape;
    auto head = [](const DimExpr& hidden, int64_t heads) {
      return DimExpr::div_exact(hidden, DimExpr::constant(heads)).value_or(DimExpr::overflowed());
    };
    ctx.set_output(1, TensorType{query->dtype, Shape{qs[0], DimExpr::constant(kv_heads), head(qs[2], q_heads),
                                                     head(value->back(), kv_heads)}});
  }
  return support::ok;
}

Result<void, InferError> infer_gather_block_quantized(InferContext& ctx) {
  // Inputs: data, indices, scales. Only gathers along axis 0 are inferred.
  const int64_t gather_axis = DOVRA_TRY(int_attr_or(ctx, "gather_axis", 0));
  const int64_t bits = DOVRA_TRY(int_attr_or(ctx, "bits", 4));
  if (gather_axis != 0 || bits <= 0) return support::ok;
  const TensorType* data = ctx.input_type(0);
  const Shape* indices = ctx.input_shape(1);
  const TensorType* scales = ctx.input_type(2);
  if (!data || !indices || !scales) return support::ok;
  const Shape& ds = *data->shape;
  if (ds.size() < 2) return support::ok;
  // Packed bytes hold 8 / bits logical values each.
  const int64_t pack = is_sub_byte(data->dtype) ? 1 : (bits <= 8 ? 8 / bits : 0);
  Shape out = *indices;
  out.insert(out.end(), ds.begin() + 1, ds.end());
  if (pack >= 2) out.back() = out.back() * DimExpr::constant(pack);
  ctx.set_output(0, TensorType{scales->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_index_share(InferContext& ctx) {
  const auto a = DOVRA_TRY(require_input_rank(ctx, 0, 4));
  if (!a) return support::ok;
  ctx.set_output(0, TensorType{ctx.input_type(0)->dtype, *a});
  if (ctx.output_count() != 3) return support::ok;
  const auto b = DOVRA_TRY(require_input_rank(ctx, 1, 4));
  if (!b) return support::ok;
  // The shared cache grows by the new positions when a past is given; a
  // past of unknown shape leaves the length open.
  DimExpr shared = (*b)[2];
  if (const Shape* past = ctx.input_shape(3); past && past->size() == 4)
    shared = (*past)[2] + (*b)[2];
  else if (!past && present_input_slot(ctx, 3))
    shared = ctx.fresh_symbol();
  const TensorType out{ctx.input_type(1)->dtype, Shape{(*b)[0], (*b)[1], shared, (*b)[3]}};
  ctx.set_output(1, out);
  ctx.set_output(2, out);
  return support::ok;
}

Result<void, InferError> infer_sparse_kv_gather(InferContext& ctx) {
  DOVRA_TRY(require_one_output(ctx));
  const auto a = DOVRA_TRY(require_input_rank(ctx, 0, 4));
  const auto b = DOVRA_TRY(require_input_rank(ctx, 1, 4));
  if (!a || !b) return support::ok;
  // (B, H, S, D) gathered at (B, H, T, K) positions: (B, H, T, K, D).
  const Shape& x = *a;
  const Shape& idx = *b;
  ctx.set_output(0, TensorType{ctx.input_type(0)->dtype, Shape{x[0], x[1], idx[2], idx[3], x[3]}});
  return support::ok;
}

Result<void, InferError> infer_varlen_attention(InferContext& ctx) {
  DOVRA_TRY(require_one_output(ctx));
  const auto q = DOVRA_TRY(require_input_rank(ctx, 0, 3));
  const auto v = DOVRA_TRY(require_input_rank(ctx, 2, 3));
  if (!q || !v) return support::ok;
  ctx.set_output(0, TensorType{ctx.input_type(0)->dtype, Shape{(*q)[0], (*q)[1], (*v)[2]}});
  return support::ok;
}

void register_custom_op_handlers(ShapeInferenceRegistry& registry) {
  registry.register_handler("com.microsoft", "MoE", 1, infer_single_output_copy);
  registry.register_handler("com.microsoft", "QMoE", 1, infer_single_output_copy);
  registry.register_handler("com.microsoft", "CausalConvWithState", 1, infer_causal_conv_with_state);
  registry.register_handler("com.microsoft", "LinearAttention", 1, infer_linear_attention);
  registry.register_handler("", "LinearAttention", 1, infer_linear_attention);
  registry.register_handler("", "CausalConvWithState", 27, infer_causal_conv_with_state);
  registry.register_handler("com.microsoft", "GatherBlockQuantized", 1, infer_gather_block_quantized);
  registry.register_handler("com.microsoft", "RotaryEmbedding", 1, infer_copy_input0);
  registry.register_handler("pkg.dovra", "BlockQuantizedMoE", 1, infer_single_output_copy);
  registry.register_handler("pkg.dovra", "SparseKvGather", 1, infer_sparse_kv_gather);
  registry.register_handler("pkg.dovra", "IndexShare", 1, infer_index_share);
  registry.register_handler("pkg.dovra", "KvCacheCapacityAppend", 1, infer_single_output_copy);
  registry.register_handler("pkg.dovra", "VarlenAttention", 1, infer_varlen_attention);
  registry.register_handler("pkg.dovra", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
  registry.register_handler("com.microsoft", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
}

}  // namespace dovra::shape_inference
