#include "dovra-shape-inference/handlers/movement/scatter.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

support::Err<InferError> invalid_rank(std::string op, size_t index, size_t rank, std::string detail) {
  return support::err(InferError(InferError::InvalidRank{std::move(op), index, rank, std::move(detail)}));
}

const Shape* shape_if_given(const InferContext& ctx, size_t i) {
  return ctx.input_count() > i ? ctx.input_shape(i) : nullptr;
}

// ScatterND's updates have rank q - 1 + r - k once the index depth k is known.
Result<void, InferError> check_scatter_nd_updates(const InferContext& ctx, int64_t r, int64_t q) {
  const Shape& indices = *ctx.input_shape(1);
  const auto k = indices.back().as_constant();
  if (!k) return support::ok;
  if (*k < 0) return invalid("ScatterND", fmt::format("indices last dimension must be non-negative, found {}", *k));
  if (*k > r) return invalid("ScatterND", fmt::format("indices last dimension {} exceeds data rank {}", *k, r));
  const Shape* updates = shape_if_given(ctx, 2);
  if (!updates) return support::ok;
  const __int128 required = static_cast<__int128>(q) - 1 + r - *k;
  if (required < 0) return invalid("ScatterND", "updates rank arithmetic overflowed");
  if (static_cast<__int128>(updates->size()) != required)
    return invalid_rank("ScatterND", 2, updates->size(), fmt::format("updates rank must be {}", required));
  return support::ok;
}

}  // namespace

Result<void, InferError> infer_scatter_elements(InferContext& ctx) {
  const TensorType* data = ctx.input_type(0);
  if (!data) return support::ok;
  const std::string& op = ctx.op();
  const size_t r = data->shape->size();
  if (r == 0) return invalid_rank(op, 0, 0, "data must have rank at least 1");
  const int64_t axis = attr_int(ctx, "axis").value_or(0);
  if (!support::normalize_axis(axis, r)) return invalid(op, fmt::format("axis {} is out of range for rank {}", axis, r));
  // Only ranks are compared; the extents of indices and updates are not.
  for (size_t i : {size_t{1}, size_t{2}})
    if (const Shape* s = shape_if_given(ctx, i); s && s->size() != r)
      return invalid_rank(op, i, s->size(), fmt::format("input must have the same rank {} as data", r));
  ctx.set_output(0, *data);
  return support::ok;
}

Result<void, InferError> infer_scatter_nd(InferContext& ctx) {
  const TensorType* data = ctx.input_type(0);
  if (!data) return support::ok;
  const auto r = static_cast<int64_t>(data->shape->size());
  if (r == 0) return invalid_rank("ScatterND", 0, 0, "data must have rank at least 1");
  if (const Shape* indices = shape_if_given(ctx, 1)) {
    if (indices->empty()) return invalid_rank("ScatterND", 1, 0, "indices must have rank at least 1");
    DOVRA_TRY(check_scatter_nd_updates(ctx, r, static_cast<int64_t>(indices->size())));
  }
  ctx.set_output(0, *data);
  return support::ok;
}

Result<void, InferError> infer_tensor_scatter(InferContext& ctx) {
  const TensorType* cache = ctx.input_type(0);
  if (!cache) return support::ok;
  const Shape& c = *cache->shape;
  const size_t r = c.size();
  if (r < 2) return invalid_rank("TensorScatter", 0, r, "past_cache must have rank at least 2 (batch and sequence)");
  const int64_t axis = attr_int(ctx, "axis").value_or(-2);
  const auto a = support::normalize_axis(axis, r);
  if (!a) return invalid("TensorScatter", fmt::format("axis {} is out of range for rank {}", axis, r));
  if (*a == 0) return invalid("TensorScatter", "axis must not select the batch dimension");
  if (const Shape* update = shape_if_given(ctx, 1)) {
    if (update->size() != r)
      return invalid_rank("TensorScatter", 1, update->size(),
                          fmt::format("update must have the same rank {} as past_cache", r));
    // Only extents known on both sides are compared; the update may be
    // shorter than the cache along the sequence axis.
    for (size_t j = 0; j < r; ++j) {
      const auto cj = c[j].as_constant();
      const auto uj = (*update)[j].as_constant();
      if (!cj || !uj) continue;
      if (j == *a && *uj > *cj)
        return invalid("TensorScatter", fmt::format("update sequence length {} exceeds cache capacity {} at axis {}",
                                                    *uj, *cj, *a));
      if (j != *a && *uj != *cj)
        return invalid("TensorScatter", fmt::format("update dimension {} at index {} must match past_cache dimension "
                                                    "{}; only the sequence axis {} may differ",
                                                    *uj, j, *cj, *a));
    }
  }
  ctx.set_output(0, *cache);
  return support::ok;
}

Result<void, InferError> infer_trilu(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const size_t r = in->shape->size();
  if (r < 2) return invalid_rank("Trilu", 0, r, "input must be a matrix or a batch of matrices");
  // A k record behind an empty slot is not the node's k.
  const bool k_given = ctx.node.inputs.size() > 1 && ctx.node.inputs[1].has_value();
  if (const Shape* k = shape_if_given(ctx, 1); k_given && k && !k->empty())
    return invalid_rank("Trilu", 1, k->size(), "k must be a scalar");
  ctx.set_output(0, *in);
  return support::ok;
}

}  // namespace dovra::shape_inference
