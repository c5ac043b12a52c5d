#include "dovra-ep-cpu/ops/reduce.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

ep::EpResult<void> store_f64(std::string_view name, const ep::TensorViewMut& out,
                             std::span<const double> values) {
  if (out.dtype == DataType::Float64) return expect_f64_output(out, values);
  std::vector<float> narrowed(values.begin(), values.end());
  return write_output_from_f32(name, out, narrowed);
}

// Sum, Max, Min and Prod on Int32 or Int64, into an Int64 or Int32 output.
ep::EpResult<void> reduce_integers(ReduceKind kind, std::string_view name,
                                   const ReduceAttributes& attrs,
                                   std::span<const ep::TensorView> inputs,
                                   const ep::TensorViewMut& out) {
  const ep::TensorView& x = inputs[0];
  std::vector<int64_t> values = DOVRA_TRY(read_index_input_i64(x));
  std::vector<uint8_t> mask = DOVRA_TRY(resolve_reduce_axes(attrs, name, inputs, x.dims.size()));
  if (out.dtype != DataType::Int64 && out.dtype != DataType::Int32)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("{}: integer reduction output must be Int64 or Int32, got {}", name,
                    ir::data_type_name(out.dtype))));
  ReduceLayout layout = plan_reduce(x.dims, mask);
  std::vector<int64_t> acc(layout.n_out);
  reduce_i64(kind, values.data(), layout, acc.data());
  if (layout.n_red == 0 && (kind == ReduceKind::Max || kind == ReduceKind::Min)) {
    // Over an empty set Max is the type's smallest value and Min its largest;
    // the 64-bit accumulator's own limits would truncate to -1 and 0.
    bool narrow = x.dtype == DataType::Int32;
    int64_t lowest = narrow ? std::numeric_limits<int32_t>::min() : INT64_MIN;
    int64_t highest = narrow ? std::numeric_limits<int32_t>::max() : INT64_MAX;
    std::fill(acc.begin(), acc.end(), kind == ReduceKind::Max ? lowest : highest);
  }
  std::vector<uint8_t> bytes;
  if (out.dtype == DataType::Int64) {
    bytes.resize(acc.size() * 8);
    if (!acc.empty()) std::memcpy(bytes.data(), acc.data(), bytes.size());
  } else {
    bytes.resize(acc.size() * 4);
    for (size_t i = 0; i < acc.size(); ++i) {
      // Two's-complement truncation to the low 32 bits.
      auto low = static_cast<uint32_t>(static_cast<uint64_t>(acc[i]));
      std::memcpy(bytes.data() + 4 * i, &low, 4);
    }
  }
  return write_output_bytes(out, bytes);
}

ep::EpResult<void> reduce_booleans(ReduceKind kind, std::string_view name,
                                   const ReduceAttributes& attrs,
                                   std::span<const ep::TensorView> inputs,
                                   const ep::TensorViewMut& out) {
  const ep::TensorView& x = inputs[0];
  std::vector<uint8_t> values = DOVRA_TRY(read_input_bytes(x));
  std::vector<uint8_t> mask = DOVRA_TRY(resolve_reduce_axes(attrs, name, inputs, x.dims.size()));
  ReduceLayout layout = plan_reduce(x.dims, mask);
  std::vector<uint8_t> acc(layout.n_out);
  reduce_bool(kind, values.data(), layout, acc.data());
  return write_output_bytes(out, acc);
}

ep::EpResult<void> reduce_floats(ReduceKind kind, std::string_view name,
                                 const ReduceAttributes& attrs,
                                 std::span<const ep::TensorView> inputs,
                                 const ep::TensorViewMut& out) {
  const ep::TensorView& x = inputs[0];
  if (x.dtype == DataType::Float64) {
    // Double inputs keep their precision through the whole reduction.
    std::vector<double> values = DOVRA_TRY(expect_f64_view(x));
    std::vector<uint8_t> mask =
        DOVRA_TRY(resolve_reduce_axes(attrs, name, inputs, x.dims.size()));
    ReduceLayout layout = plan_reduce(x.dims, mask);
    std::vector<double> result(layout.n_out);
    reduce_f64(kind, values.data(), layout, result.data());
    return store_f64(name, out, result);
  }
  F32Input values = DOVRA_TRY(kernel_input_as_f32(name, x));
  std::vector<uint8_t> mask = DOVRA_TRY(resolve_reduce_axes(attrs, name, inputs, x.dims.size()));
  ReduceLayout layout = plan_reduce(x.dims, mask);
  std::vector<float> result(layout.n_out);
  reduce_f32(kind, values.values().data(), layout, result.data());
  return write_output_from_f32(name, out, result);
}

}  // namespace

ReduceAttributes read_reduce_attributes(const ir::Node& node) {
  ReduceAttributes a;
  if (const ir::AttributeValue* v = node.attribute("axes"))
    if (const auto* ints = v->as_ints()) a.axes = *ints;
  if (const ir::AttributeValue* v = node.attribute("keepdims"))
    if (const auto* i = v->as_int()) a.keepdims = *i != 0;
  if (const ir::AttributeValue* v = node.attribute("noop_with_empty_axes"))
    if (const auto* i = v->as_int()) a.noop_with_empty_axes = *i != 0;
  return a;
}

std::string_view reduce_op_name(ReduceKind kind) {
  switch (kind) {
    case ReduceKind::Sum: return "ReduceSum";
    case ReduceKind::Max: return "ReduceMax";
    case ReduceKind::Min: return "ReduceMin";
    case ReduceKind::Prod: return "ReduceProd";
    case ReduceKind::SumSquare: return "ReduceSumSquare";
    case ReduceKind::L1: return "ReduceL1";
    case ReduceKind::L2: return "ReduceL2";
    case ReduceKind::LogSum: return "ReduceLogSum";
    case ReduceKind::LogSumExp: return "ReduceLogSumExp";
    case ReduceKind::Mean: return "ReduceMean";
  }
  return "Reduce";
}

ep::EpResult<std::vector<uint8_t>> resolve_reduce_axes(const ReduceAttributes& attrs,
                                                       std::string_view name,
                                                       std::span<const ep::TensorView> inputs,
                                                       size_t rank) {
  std::vector<int64_t> axes;
  if (inputs.size() == 2 && inputs[1].data != nullptr) {
    axes = DOVRA_TRY(read_index_input_i64(inputs[1]));
  } else if (attrs.axes) {
    axes = *attrs.axes;
  }
  std::vector<uint8_t> mask(rank, 0);
  if (axes.empty()) {
    if (!attrs.noop_with_empty_axes) std::fill(mask.begin(), mask.end(), uint8_t{1});
    return mask;
  }
  for (int64_t a : axes) {
    std::optional<uint64_t> n = support::normalize_axis(a, rank);
    if (!n)
      return support::err(ep::EpError::kernel_failed(
          fmt::format("{}: axis {} out of range for rank {}", name, a, rank)));
    mask[*n] = 1;
  }
  return mask;
}

ep::EpResult<void> ReduceKernel::execute(std::span<const ep::TensorView> inputs,
                                         std::span<ep::TensorViewMut> outputs) const {
  const std::string_view name = reduce_op_name(kind_);
  DOVRA_TRY(check_arity(name, inputs.size(), 1, 2, outputs.size(), 1));
  const DataType t = inputs[0].dtype;
  const bool max_or_min = kind_ == ReduceKind::Max || kind_ == ReduceKind::Min;
  if (max_or_min && t == DataType::Bool)
    return reduce_booleans(kind_, name, attrs_, inputs, outputs[0]);
  if ((max_or_min || kind_ == ReduceKind::Sum || kind_ == ReduceKind::Prod) &&
      (t == DataType::Int32 || t == DataType::Int64))
    return reduce_integers(kind_, name, attrs_, inputs, outputs[0]);
  return reduce_floats(kind_, name, attrs_, inputs, outputs[0]);
}

}  // namespace dovra::ep_cpu
