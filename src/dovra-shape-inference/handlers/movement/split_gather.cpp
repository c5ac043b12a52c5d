#include "dovra-shape-inference/handlers/movement/split_gather.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

std::string outside_text(int64_t v, size_t bound) {
  return fmt::format("axis {} is outside [-{}, {})", v, bound, bound);
}

// What Split knows about its sizes.
struct SplitPlan {
  size_t axis = 0;
  std::optional<int64_t> num_outputs;
  std::optional<std::vector<int64_t>> sizes;
  bool split_input = false;  // the node names a sizes input
  std::optional<int64_t> extent;  // the axis extent, when constant
};

// The node-level checks of Split, in their fixed order; nothing is written.
Result<SplitPlan, InferError> plan_split(const InferContext& ctx, const Shape& in) {
  SplitPlan p;
  const size_t r = in.size();
  if (r == 0) return support::err(InferError::InvalidRank{"Split", 0, 0, "input must have rank at least 1"});
  const int64_t axis = attr_int(ctx, "axis").value_or(0);
  const auto a = support::normalize_axis(axis, r);
  if (!a) return invalid("Split", outside_text(axis, r));
  p.axis = *a;
  p.extent = in[p.axis].as_constant();
  p.num_outputs = attr_int(ctx, "num_outputs");
  if (p.num_outputs && *p.num_outputs < 1)
    return invalid("Split", fmt::format("num_outputs must be positive, got {}", *p.num_outputs));
  p.sizes = attr_ints(ctx, "split");
  if (!p.sizes && ctx.input_count() >= 2) p.sizes = known_ints(ctx, 1);
  p.split_input = ctx.node.inputs.size() > 1 && ctx.node.inputs[1].has_value();

  const size_t n = ctx.output_count();
  const auto provides_error = [&] {
    return invalid("Split", fmt::format("split provides {} sizes but the node has {} outputs", p.sizes->size(), n));
  };
  const auto num_outputs_error = [&] {
    return invalid("Split", fmt::format("num_outputs is {} but the node has {} outputs", *p.num_outputs, n));
  };
  const bool count_matches = p.num_outputs && static_cast<uint64_t>(*p.num_outputs) == n;
  if (p.sizes && p.num_outputs) {
    if (p.sizes->size() != n) return provides_error();
    if (!count_matches) return num_outputs_error();
    return invalid("Split", "split input and num_outputs cannot both be specified");
  }
  if (p.sizes) {
    if (p.sizes->size() != n) return provides_error();
    __int128 sum = 0;
    bool non_negative = true;
    for (int64_t s : *p.sizes) {
      non_negative = non_negative && s >= 0;
      sum += s;
    }
    // A negative size is reported when its output is reached.
    if (non_negative && p.extent && sum != *p.extent)
      return invalid("Split", fmt::format("split sizes sum to {}, but axis extent is {}", sum, *p.extent));
  } else if (p.num_outputs && !count_matches) {
    return num_outputs_error();
  }
  return p;
}

// The extent of output i along the split axis.
Result<DimExpr, InferError> split_piece(InferContext& ctx, const SplitPlan& p, size_t i) {
  const size_t n = ctx.output_count();
  if (p.sizes) {
    const int64_t size = (*p.sizes)[i];
    if (size < 0) return invalid("Split", fmt::format("split size at index {} is negative: {}", i, size));
    return DimExpr::constant(size);
  }
  if (p.split_input || !p.extent) return ctx.fresh_symbol();
  const int64_t e = *p.extent;
  if (p.num_outputs) {
    // Even chunks rounded up; the last output takes what is left.
    const int64_t k = *p.num_outputs;
    int64_t chunk = 0;
    if (__builtin_add_overflow(e, k - 1, &chunk)) return invalid("Split", "split chunk arithmetic overflowed");
    chunk /= k;
    if (i + 1 != static_cast<uint64_t>(k)) return DimExpr::constant(chunk);
    int64_t used = 0;
    int64_t rest = 0;
    if (__builtin_mul_overflow(chunk, k - 1, &used) || __builtin_sub_overflow(e, used, &rest))
      return invalid("Split", "split remainder arithmetic overflowed");
    if (rest < 0)
      return invalid("Split",
                     fmt::format("cannot split axis extent {} into {} parts: the even chunk size {} leaves a "
                                 "negative final remainder",
                                 e, k, chunk));
    return DimExpr::constant(rest);
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return invalid("Split", "output count exceeds the supported integer range");
  // Without num_outputs only an exact division is trusted: uneven pieces
  // are not derived from the output count.
  const auto parts = static_cast<int64_t>(n);
  if (e % parts == 0) return DimExpr::constant(e / parts);
  return ctx.fresh_symbol();
}

}  // namespace

Result<void, InferError> infer_split(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const SplitPlan p = DOVRA_TRY(plan_split(ctx, *in->shape));
  // Each output is written before the next one's extent is worked out, so a
  // negative size leaves the outputs before it written.
  for (size_t i = 0; i < ctx.output_count(); ++i) {
    Shape out = *in->shape;
    out[p.axis] = DOVRA_TRY(split_piece(ctx, p, i));
    ctx.set_output(i, TensorType{in->dtype, std::move(out)});
  }
  return support::ok;
}

namespace {

// Shape -> Gather: picking entries of a known vector along its only axis
// keeps them known. An index outside the vector writes nothing.
void propagate_gather_values(InferContext& ctx) {
  const ShapeData* data = ctx.input_values(0);
  const ShapeData* idx = ctx.input_count() >= 2 ? ctx.input_values(1) : nullptr;
  if (!data || data->dims.empty() || !idx) return;
  const auto indices = constant_dims(idx->values);
  if (!indices) return;
  const auto n = static_cast<uint64_t>(data->values.size());
  std::vector<DimExpr> picked;
  picked.reserve(indices->size());
  for (int64_t k : *indices) {
    const auto at = static_cast<uint64_t>(k < 0 ? k + static_cast<int64_t>(n) : k);
    if (at >= n) return;
    picked.push_back(data->values[at]);
  }
  if (!idx->dims.empty())
    ctx.set_output_values(0, ShapeData::vector(data->dtype, std::move(picked)));
  else if (!picked.empty())
    ctx.set_output_values(0, ShapeData::scalar(data->dtype, std::move(picked.front())));
}

}  // namespace

Result<void, InferError> infer_gather(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const Shape& data = *in->shape;
  const size_t r = data.size();
  if (r == 0) return support::err(InferError::InvalidRank{"Gather", 0, 0, "Gather data must have rank ≥ 1"});
  const int64_t axis = attr_int(ctx, "axis").value_or(0);
  const auto a = support::normalize_axis(axis, r);
  if (!a) return invalid("Gather", fmt::format("axis {} is out of range for rank {}", axis, r));
  // Indices of unknown rank leave the output's rank unknown too: taking
  // them for a scalar would drop the axes the run's real indices bring.
  const Shape* q = ctx.input_count() >= 2 ? ctx.input_shape(1) : nullptr;
  if (!q) return support::ok;
  Shape out(data.begin(), data.begin() + *a);
  out.insert(out.end(), q->begin(), q->end());
  out.insert(out.end(), data.begin() + *a + 1, data.end());
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  if (*a == 0) propagate_gather_values(ctx);
  return support::ok;
}

Result<void, InferError> infer_gather_elements(InferContext& ctx) {
  if (ctx.input_count() == 0) return support::ok;
  const TensorType* in = ctx.input_type(0);
  const Shape* indices = ctx.input_count() >= 2 ? ctx.input_shape(1) : nullptr;
  if (in) {
    const size_t r = in->shape->size();
    if (r == 0) return support::err(InferError::InvalidRank{"GatherElements", 0, 0, "data must have rank at least 1"});
    const int64_t axis = attr_int(ctx, "axis").value_or(0);
    if (!support::normalize_axis(axis, r)) return invalid("GatherElements", outside_text(axis, r));
    if (indices && indices->size() != r)
      return support::err(InferError::InvalidRank{"GatherElements", 1, indices->size(),
                                                  fmt::format("indices rank must equal data rank {}", r)});
  }
  // The element type alone is never written: both shapes are needed.
  if (in && indices) ctx.set_output(0, TensorType{in->dtype, *indices});
  return support::ok;
}

Result<void, InferError> infer_gather_nd(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  const Shape* indices = ctx.input_count() >= 2 ? ctx.input_shape(1) : nullptr;
  if (!in || !indices) return support::ok;
  const Shape& data = *in->shape;
  const auto r = static_cast<int64_t>(data.size());
  const auto q = static_cast<int64_t>(indices->size());
  if (r == 0) return support::err(InferError::InvalidRank{"GatherND", 0, 0, "data must have rank at least 1"});
  if (q == 0) return support::err(InferError::InvalidRank{"GatherND", 1, 0, "indices must have rank at least 1"});
  // The depth of each index tuple decides the output rank.
  const auto k = indices->back().as_constant();
  if (!k) return support::ok;
  const int64_t b = attr_int(ctx, "batch_dims").value_or(0);
  if (b < 0) return invalid("GatherND", fmt::format("batch_dims must be non-negative, found {}", b));
  if (*k < 0) return invalid("GatherND", fmt::format("index tuple depth must be non-negative, found {}", *k));
  if (r < b || b >= q || r - b < *k)
    return invalid("GatherND", fmt::format("batch_dims {} and index depth {} are incompatible with data rank {} and "
                                           "indices rank {}",
                                           b, *k, r, q));
  if (static_cast<__int128>(r) + q - *k - 1 < 0) return invalid("GatherND", "output rank arithmetic overflowed");
  // Batch extents come from the data; the indices' own are not compared.
  Shape out(data.begin(), data.begin() + b);
  out.insert(out.end(), indices->begin() + b, indices->end() - 1);
  out.insert(out.end(), data.begin() + b + *k, data.end());
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  return support::ok;
}

}  // namespace dovra::shape_inference
