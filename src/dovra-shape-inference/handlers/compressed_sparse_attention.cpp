#include "dovra-shape-inference/handlers/compressed_sparse_attention.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/custom_ops.hpp"
#include "dovra-shape-inference/handlers/input_helpers.hpp"

namespace dovra::shape_inference {
namespace {

constexpr std::string_view kFp8Format = "fp8_e4m3_block64";
constexpr int64_t kDoublingLimit = int64_t{1} << 62;

// Sizes of this operator must be given, as integers above 0.
Result<int64_t, InferError> positive_int_attr(const InferContext& ctx, std::string_view name) {
  const ir::AttributeValue* a = ctx.node.attribute(name);
  const int64_t* v = a ? a->as_int() : nullptr;
  if (!v) return support::err(InferError::MissingAttribute{ctx.op(), std::string(name)});
  if (*v <= 0) return invalid(ctx, fmt::format("{} must be positive, got {}", name, *v));
  return *v;
}

Result<int64_t, InferError> qk_rope_head_dim_attr(const InferContext& ctx) {
  const int64_t r = DOVRA_TRY(int_attr_or(ctx, "qk_rope_head_dim", 0));
  if (r < 0) return invalid(ctx, fmt::format("{} must be non-negative, got {}", "qk_rope_head_dim", r));
  return r;
}

// D 4-bit values two to a byte, plus one scale byte per 32 values.
Result<int64_t, InferError> fp4_packed_width(const InferContext& ctx, int64_t w) {
  if (w % 32 != 0) return invalid(ctx, fmt::format("FP4 logical width {} must be divisible by 32", w));
  return w / 2 + w / 32;
}

// 65 bytes per block of 64 non-rotary values (64 values and a scale byte)
// and 2 bytes per rotary value.
Result<int64_t, InferError> fp8_width(const InferContext& ctx, int64_t head_dim, int64_t rope_dim) {
  int64_t plain = 0;
  if (__builtin_sub_overflow(head_dim, rope_dim, &plain) || plain < 0 || plain % 64 != 0)
    return invalid(ctx, "non-RoPE head width must be non-negative and divisible by 64");
  int64_t blocks = 0, width = 0;
  if (rope_dim >= kDoublingLimit || __builtin_mul_overflow(plain / 64, int64_t{65}, &blocks) ||
      __builtin_add_overflow(blocks, 2 * rope_dim, &width))
    return invalid(ctx, "FP8 cache width overflow");
  return width;
}

// The cache format named by the attribute; "f32" when it is absent.
Result<std::string, InferError> cache_format(const InferContext& ctx) {
  const ir::AttributeValue* a = ctx.node.attribute("cache_format");
  if (!a) return std::string("f32");
  const auto text = a->as_str();
  if (!text) return invalid(ctx, "cache_format must be a string");
  return std::string(*text);
}

// The total sequence length (input 9) as a known non-negative scalar, when it is.
std::optional<int64_t> known_total_length(const InferContext& ctx) {
  const ShapeData* d = ctx.input_count() >= 10 ? ctx.input_values(9) : nullptr;
  if (!d || !d->dims.empty() || d->values.empty()) return std::nullopt;
  const auto t = d->values.front().as_constant();
  return t && *t >= 0 ? t : std::nullopt;
}

// Ratio 4 adds an FP4 index-key cache, its carry and the selected top-k
// record indices to the three outputs every ratio has.
Result<void, InferError> infer_indexed_outputs(InferContext& ctx, const Shape& q, const DimExpr& compressed,
                                              int64_t head_dim, std::string_view format) {
  const size_t outputs = ctx.output_count();
  if (outputs != 5 && outputs != 6)
    return support::err(InferError::Arity{ctx.op(), "5 or 6 outputs for compression_ratio=4", outputs});
  if (format != kFp8Format) return invalid(ctx, "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
  const int64_t index_heads = DOVRA_TRY(positive_int_attr(ctx, "index_num_heads"));
  const int64_t index_dim = DOVRA_TRY(positive_int_attr(ctx, "index_head_dim"));
  const int64_t top_k = DOVRA_TRY(positive_int_attr(ctx, "index_topk"));
  const int64_t index_width = DOVRA_TRY(fp4_packed_width(ctx, index_dim));
  if (head_dim >= kDoublingLimit) return invalid(ctx, fmt::format("{} doubled width overflow", "head_dim"));
  if (index_dim >= kDoublingLimit) return invalid(ctx, fmt::format("{} doubled width overflow", "index_head_dim"));
  const DimExpr carry_rows = DimExpr::constant(8), two = DimExpr::constant(2);
  ctx.set_output(2, TensorType{DataType::Float32, Shape{q[0], carry_rows, two, DimExpr::constant(2 * head_dim)}});
  ctx.set_output(3, TensorType{DataType::Uint8, Shape{q[0], compressed, DimExpr::constant(index_width)}});
  ctx.set_output(4, TensorType{DataType::Float32, Shape{q[0], carry_rows, two, DimExpr::constant(2 * index_dim)}});
  if (outputs == 6) {
    // No more records can be selected than the cache holds.
    const auto c = compressed.as_constant();
    const DimExpr k = c ? DimExpr::constant(std::min(top_k, *c)) : ctx.fresh_symbol();
    ctx.set_output(5, TensorType{DataType::Int32, Shape{q[0], DimExpr::constant(index_heads), q[1], k}});
  }
  return support::ok;
}

}  // namespace

Result<std::pair<DataType, int64_t>, InferError> cache_layout(const InferContext& ctx, std::string_view format,
                                                               int64_t head_dim, int64_t rope_dim) {
  if (format == "f32") return std::pair{DataType::Float32, head_dim};
  if (format == kFp8Format) return std::pair{DataType::Uint8, DOVRA_TRY(fp8_width(ctx, head_dim, rope_dim))};
  if (format == "fp4_e2m1_block32") return std::pair{DataType::Uint8, DOVRA_TRY(fp4_packed_width(ctx, head_dim))};
  return invalid(ctx, fmt::format("unsupported cache_format '{}'", format));
}

Result<void, InferError> infer_compressed_sparse_attention(InferContext& ctx) {
  const auto query = DOVRA_TRY(require_input_rank(ctx, 0, 4));
  if (!query) return support::ok;
  const Shape& q = *query;
  const int64_t ratio = DOVRA_TRY(positive_int_attr(ctx, "compression_ratio"));
  if (ratio != 4 && ratio != 128) return invalid(ctx, fmt::format("compression_ratio must be 4 or 128, got {}", ratio));
  DOVRA_TRY(positive_int_attr(ctx, "num_heads"));
  const int64_t head_dim = DOVRA_TRY(positive_int_attr(ctx, "head_dim"));
  const int64_t rope_dim = DOVRA_TRY(qk_rope_head_dim_attr(ctx));
  const std::string format = DOVRA_TRY(cache_format(ctx));
  const auto [cache_type, width] = DOVRA_TRY(cache_layout(ctx, format, head_dim, rope_dim));
  // Only complete groups of `ratio` positions become records.
  const auto total = known_total_length(ctx);
  const DimExpr compressed = total ? DimExpr::constant(*total / ratio) : ctx.fresh_symbol();
  ctx.set_output(0, TensorType{DataType::Float32, q});
  ctx.set_output(1, TensorType{cache_type, Shape{q[0], compressed, DimExpr::constant(width)}});
  if (ratio == 4) return infer_indexed_outputs(ctx, q, compressed, head_dim, format);
  if (ctx.output_count() != 3)
    return support::err(InferError::Arity{ctx.op(), "exactly 3 outputs for compression_ratio=128", ctx.output_count()});
  ctx.set_output(2, TensorType{DataType::Float32,
                               Shape{q[0], DimExpr::constant(128), DimExpr::constant(2), DimExpr::constant(head_dim)}});
  return support::ok;
}

}  // namespace dovra::shape_inference
