#include "dovra-shape-inference/handlers/movement/space_depth.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"

namespace dovra::shape_inference {
namespace {

// The checks both operators share; the four input extents and the block size.
struct Blocks {
  const TensorType* x;
  int64_t b;
  int64_t b2;  // b * b
};

Result<std::optional<Blocks>, InferError> read_blocks(const InferContext& ctx, std::string_view op) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return std::optional<Blocks>();
  if (x->shape->size() != 4)
    return support::err(InferError(
        InferError::InvalidRank{std::string(op), 0, x->shape->size(), "input must have shape [N, C, H, W]"}));
  const int64_t b = DOVRA_TRY(read_blocksize(ctx, op));
  int64_t b2 = 0;
  if (__builtin_mul_overflow(b, b, &b2))
    return invalid(op, fmt::format("blocksize² overflows i64 for blocksize {}", b));
  return std::optional(Blocks{x, b, b2});
}

// A symbolic extent divided by the block: exact when possible, else fresh.
DimExpr divided(InferContext& ctx, const DimExpr& extent, int64_t by) {
  auto q = DimExpr::div_exact(extent, DimExpr::constant(by));
  return q ? std::move(*q) : ctx.fresh_symbol();
}

}  // namespace

Result<int64_t, InferError> read_blocksize(const InferContext& ctx, std::string_view op) {
  const auto b = attr_int(ctx, "blocksize");
  if (!b) return support::err(InferError(InferError::MissingAttribute{std::string(op), "blocksize"}));
  if (*b <= 0) return invalid(op, fmt::format("blocksize must be positive, found {}", *b));
  return *b;
}

Result<void, InferError> infer_depth_to_space(InferContext& ctx) {
  const auto blocks = DOVRA_TRY(read_blocks(ctx, "DepthToSpace"));
  if (!blocks) return support::ok;
  // The mode only orders the moved elements; it is checked, not used.
  if (const ir::AttributeValue* mode = ctx.node.attribute("mode")) {
    const auto text = mode->as_str();
    if (!text) return invalid("DepthToSpace", "mode must be the string DCR or CRD");
    if (*text != "DCR" && *text != "CRD")
      return invalid("DepthToSpace", fmt::format("mode must be DCR or CRD, found {}", *text));
  }
  const Shape& in = *blocks->x->shape;
  DimExpr channels;
  if (auto c = in[1].as_constant()) {
    if (*c % blocks->b2 != 0)
      return invalid("DepthToSpace",
                     fmt::format("channel dimension {} is not divisible by blocksize² ({})", *c, blocks->b2));
    channels = DimExpr::constant(*c / blocks->b2);
  } else {
    channels = divided(ctx, in[1], blocks->b2);
  }
  const DimExpr b = DimExpr::constant(blocks->b);
  ctx.set_output(0, TensorType{blocks->x->dtype, Shape{in[0], std::move(channels), in[2] * b, in[3] * b}});
  return support::ok;
}

Result<void, InferError> infer_space_to_depth(InferContext& ctx) {
  const auto blocks = DOVRA_TRY(read_blocks(ctx, "SpaceToDepth"));
  if (!blocks) return support::ok;
  const Shape& in = *blocks->x->shape;
  const int64_t b = blocks->b;
  for (auto [name, extent] : {std::pair{"height", &in[2]}, std::pair{"width", &in[3]}})
    if (auto e = extent->as_constant(); e && *e % b != 0)
      return invalid("SpaceToDepth", fmt::format("{} dimension {} is not divisible by blocksize ({})", name, *e, b));
  DimExpr height = divided(ctx, in[2], b);
  DimExpr width = divided(ctx, in[3], b);
  ctx.set_output(0, TensorType{blocks->x->dtype, Shape{in[0], in[1] * DimExpr::constant(blocks->b2),
                                                       std::move(height), std::move(width)}});
  return support::ok;
}

}  // namespace dovra::shape_inference
