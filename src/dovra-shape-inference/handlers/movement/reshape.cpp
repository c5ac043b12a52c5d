// Reshape reads its target only from the known contents of input 1; the
// target's own type says nothing about the extents.
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-shape-inference/handlers/movement/transform.hpp"

namespace dovra::shape_inference {
namespace {

Result<void, InferError> invalid_reshape(std::string detail) {
  return support::err(InferError::Invalid{"Reshape", std::move(detail)});
}

// The target after its walk: the output extents with a placeholder 1 at the
// inferred position, and the product of every extent other than that one.
struct Target {
  Shape dims;
  DimExpr product = DimExpr::constant(1);
  size_t infer_count = 0;
  size_t infer_at = 0;
  bool has_zero = false;
};

Result<Target, InferError> walk_target(const Shape& in, const Shape& target, bool literal_zero) {
  Target out;
  out.dims.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    const DimExpr& t = target[i];
    const auto c = t.as_constant();
    DimExpr extent = t;
    if (c == 0 && !literal_zero) {
      // Copy-zero mode: 0 keeps the input extent at the same position.
      if (i >= in.size()) return support::err(reshape_zero_index_error(i));
      extent = in[i];
    } else if (c == -1) {
      ++out.infer_count;
      out.infer_at = i;
      out.dims.push_back(DimExpr::constant(1));
      continue;
    } else if (c && *c < -1) {
      return support::err(InferError::Invalid{"Reshape", fmt::format("target dimension {} is invalid", *c)});
    }
    out.has_zero = out.has_zero || c == 0;
    out.product = out.product * extent;
    out.dims.push_back(std::move(extent));
  }
  return out;
}

}  // namespace

Result<void, InferError> infer_reshape(InferContext& ctx) {
  const TensorType* t = ctx.input_type(0);
  const ShapeData* target = ctx.input_values(1);
  if (!t || !target) return support::ok;
  const Shape& in = *t->shape;
  const DimExpr count = DimExpr::product(in);
  const bool literal_zero = attr_int(ctx, "allowzero").value_or(0) != 0;
  Target walked = DOVRA_TRY(walk_target(in, target->values, literal_zero));
  if (walked.infer_count > 1) return invalid_reshape(fmt::format("at most one dimension may be -1, found {}", walked.infer_count));
  const auto target_count = walked.product.as_constant();
  const auto input_count = count.as_constant();
  if (walked.infer_count == 1) {
    if (literal_zero && walked.has_zero) return invalid_reshape("allowzero=1 does not permit 0 and -1 in the same target shape");
    if (target_count == 0) return invalid_reshape("cannot infer -1 dimension when the remaining target product is zero");
    if (auto q = DimExpr::div_exact(count, walked.product))
      walked.dims[walked.infer_at] = std::move(*q);
    else if (input_count && target_count)
      return invalid_reshape("input element count is not divisible by the known target dimensions");
    else
      walked.dims[walked.infer_at] = ctx.fresh_symbol();
  } else if (input_count && target_count && *input_count != *target_count) {
    return invalid_reshape(
        fmt::format("input element count {} does not match target element count {}", *input_count, *target_count));
  }
  ctx.set_output(0, TensorType{t->dtype, std::move(walked.dims)});
  return support::ok;
}

}  // namespace dovra::shape_inference
