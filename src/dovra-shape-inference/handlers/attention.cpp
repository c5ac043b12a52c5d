#include "dovra-shape-inference/handlers/attention.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-shape-inference/handlers/linalg.hpp"

namespace dovra::shape_inference {
namespace {

// A head size: the exact quotient of a hidden extent by a head count, or a
// fresh symbol when the division is not exact (a zero count included).
DimExpr quotient(InferContext& ctx, const DimExpr& hidden, const DimExpr& heads) {
  if (auto q = DimExpr::div_exact(hidden, heads)) return std::move(*q);
  return ctx.fresh_symbol();
}

// A required head-count attribute as an extent. A negative count would make
// every head extent negative, so it is refused rather than propagated.
Result<DimExpr, InferError> head_count(const InferContext& ctx, std::string_view name, std::string_view op,
                                       std::string_view missing) {
  const auto v = attr_int(ctx, name);
  if (!v) return invalid(op, std::string(missing));
  if (*v < 0) return invalid(op, fmt::format("`{}` must not be negative, got {}", name, *v));
  return DimExpr::constant(*v);
}

// The sequence extent after appending `added` positions to a past cache of
// the given rank whose sequence axis is `axis`; `added` without such a past.
// A past whose shape is unknown still holds positions: the total is open.
DimExpr total_sequence(InferContext& ctx, size_t past_input, size_t rank, size_t axis, const DimExpr& added) {
  const Shape* past = ctx.input_count() > past_input ? ctx.input_shape(past_input) : nullptr;
  if (past && past->size() == rank) return (*past)[axis] + added;
  if (!past && slot_present(ctx, past_input)) return ctx.fresh_symbol();
  return added;
}

}  // namespace

Result<void, InferError> infer_attention(InferContext& ctx) {
  const TensorType* q = ctx.input_type(0);
  const Shape* k = ctx.input_shape(1);
  const TensorType* v = ctx.input_type(2);
  if (!q || !k || !v) return support::ok;
  const Shape& qs = *q->shape;
  const Shape& vs = *v->shape;
  const size_t rank = qs.size();
  if ((rank != 3 && rank != 4) || k->size() != rank || vs.size() != rank)
    return invalid("Attention", fmt::format("Q, K, V must all be rank 3 or 4 (got Q={}, K={}, V={})", rank,
                                            k->size(), vs.size()));
  const DimExpr& b = qs[0];
  DimExpr hq, hkv, s, dq, skv, dv;
  if (rank == 4) {
    // (B, Hq, S, Dq), (B, Hkv, Skv, ·), (B, ·, ·, Dv): heads are explicit.
    hq = qs[1], s = qs[2], dq = qs[3];
    hkv = (*k)[1], skv = (*k)[2], dv = vs[3];
  } else {
    // (B, S, Hq·Dq), (B, Skv, ·), (B, ·, Hkv·Dv): heads come from attributes.
    hq = DOVRA_TRY(head_count(ctx, "q_num_heads", "Attention", "3D inputs require the `q_num_heads` attribute"));
    hkv = DOVRA_TRY(head_count(ctx, "kv_num_heads", "Attention", "3D inputs require the `kv_num_heads` attribute"));
    dq = quotient(ctx, qs[2], hq);
    dv = quotient(ctx, vs[2], hkv);
    s = qs[1], skv = (*k)[1];
  }
  const DimExpr t = total_sequence(ctx, 4, 4, 2, skv);
  const DataType dtype = q->dtype;
  ctx.set_output(0, TensorType{dtype, rank == 4 ? Shape{b, hq, s, dv} : Shape{b, s, hq * dv}});
  // The present caches are rank 4 whatever the input layout.
  if (ctx.output_count() >= 2) ctx.set_output(1, TensorType{dtype, Shape{b, hkv, t, dq}});
  if (ctx.output_count() >= 3) ctx.set_output(2, TensorType{v->dtype, Shape{b, hkv, t, dv}});
  if (ctx.output_count() >= 4) ctx.set_output(3, TensorType{dtype, Shape{b, hq, s, t}});
  return support::ok;
}

Result<void, InferError> infer_contrib_attention(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  const Shape* w = ctx.input_shape(1);
  if (!in || !w) return support::ok;
  const Shape& is = *in->shape;
  if (is.size() != 3 || w->size() != 2)
    return invalid("Attention", fmt::format("input must be rank 3 and weights rank 2 (got input={}, weights={})",
                                            is.size(), w->size()));
  const DimExpr h = DOVRA_TRY(head_count(ctx, "num_heads", "Attention", "missing required `num_heads` attribute"));
  DimExpr dq_total, dv_total;
  if (auto sizes = attr_ints(ctx, "qkv_hidden_sizes")) {
    if (sizes->size() != 3)
      return invalid("Attention", fmt::format("qkv_hidden_sizes must contain 3 elements, got {}", sizes->size()));
    for (int64_t e : *sizes)
      if (e < 0) return invalid("Attention", fmt::format("qkv_hidden_sizes must not be negative, got {}", e));
    dq_total = DimExpr::constant((*sizes)[0]);
    dv_total = DimExpr::constant((*sizes)[2]);
  } else {
    // The packed weights hold Q, K and V side by side in equal widths.
    dv_total = quotient(ctx, (*w)[1], DimExpr::constant(3));
    dq_total = dv_total;
  }
  const DimExpr& b = is[0];
  const DimExpr& s = is[1];
  ctx.set_output(0, TensorType{in->dtype, Shape{b, s, dv_total}});
  if (ctx.output_count() < 2) return support::ok;
  const DimExpr d = quotient(ctx, dq_total, h);
  // The past cache is (2, B, H, P, D). A shared buffer already has its full
  // capacity; otherwise only two known lengths are added, anything else is
  // left to run time.
  DimExpr t = s;
  const Shape* past = ctx.input_count() >= 5 ? ctx.input_shape(4) : nullptr;
  if (!past && slot_present(ctx, 4)) {
    t = ctx.fresh_symbol();
  } else if (past && past->size() == 5) {
    const DimExpr& p = (*past)[3];
    if (attr_int(ctx, "past_present_share_buffer").value_or(0) != 0)
      t = p;
    else if (p.is_constant() && s.is_constant())
      t = p + s;
    else
      t = ctx.fresh_symbol();
  }
  ctx.set_output(1, TensorType{in->dtype, Shape{DimExpr::constant(2), b, h, t, d}});
  return support::ok;
}

Result<void, InferError> infer_multi_head_attention(InferContext& ctx) {
  constexpr std::string_view kOp = "MultiHeadAttention";
  const TensorType* q = ctx.input_type(0);
  const Shape* k = ctx.input_shape(1);
  const TensorType* v = ctx.input_type(2);
  if (!q || !k || !v) return support::ok;
  const Shape& qs = *q->shape;
  const Shape& vs = *v->shape;
  if (qs.size() != 3)
    return invalid(kOp, fmt::format("query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are "
                                    "unsupported (got rank {})",
                                    qs.size()));
  if ((k->size() != 3 && k->size() != 4) || vs.size() != k->size())
    return invalid(kOp, fmt::format("key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 "
                                    "`(batch, num_heads, kv_sequence, head_size)` (got key={}, value={})",
                                    k->size(), vs.size()));
  const DimExpr h = DOVRA_TRY(head_count(ctx, "num_heads", kOp, "missing required `num_heads` attribute"));
  const DimExpr& b = qs[0];
  const DimExpr& s = qs[1];
  DimExpr dk, dv, dv_total, skv;
  if (k->size() == 4) {
    dk = (*k)[3], dv = vs[3], dv_total = h * vs[3], skv = (*k)[2];
  } else {
    dk = quotient(ctx, (*k)[2], h);
    dv = quotient(ctx, vs[2], h);
    dv_total = vs[2], skv = (*k)[1];
  }
  const DimExpr t = total_sequence(ctx, 6, 4, 2, skv);
  ctx.set_output(0, TensorType{q->dtype, Shape{b, s, dv_total}});
  if (ctx.output_count() >= 2) ctx.set_output(1, TensorType{q->dtype, Shape{b, h, t, dk}});
  if (ctx.output_count() >= 3) ctx.set_output(2, TensorType{v->dtype, Shape{b, h, t, dv}});
  if (ctx.output_count() >= 4) ctx.set_output(3, TensorType{q->dtype, Shape{b, h, s, t}});
  return support::ok;
}

Result<void, InferError> infer_fused_attention(InferContext& ctx) {
  const TensorType* q = ctx.input_type(0);
  const Shape* k = ctx.input_shape(1);
  const Shape* v = ctx.input_shape(2);
  if (!q || !k || !v) return support::ok;
  Shape kt = *k;
  if (attr_int(ctx, "k_transposed").value_or(0) == 0 && kt.size() >= 2) std::swap(kt[kt.size() - 2], kt.back());
  const Shape scores = DOVRA_TRY(matmul_output_shape(ctx, *q->shape, kt, "FusedAttention"));
  Shape out = DOVRA_TRY(matmul_output_shape(ctx, scores, *v, "FusedAttention"));
  ctx.set_output(0, TensorType{q->dtype, std::move(out)});
  return support::ok;
}

}  // namespace dovra::shape_inference
