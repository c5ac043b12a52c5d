// PRelu and LpNormalization.
#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/lp_normalization/lp_normalization.hpp"
#include "dovra-ep-cpu/kernels/channel_norm/channel_norm.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"
#include "dovra-ep-cpu/ops/channel_norm.hpp"
#include "dovra-ep-cpu/ops/channel_norm_io.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace channel_norm_detail;

// One slope value per element of X, in X's row-major order.
template <class T>
ep::EpResult<std::vector<T>> expand_slope(std::vector<T> slope, std::span<const uint64_t> slope_dims,
                                          std::span<const uint64_t> x_dims, uint64_t count) {
  auto strides = broadcast_input_strides(slope_dims, x_dims);
  if (strides.is_err())
    return support::err(kernel_failed(fmt::format(
        "PRelu: slope shape {} is not unidirectionally broadcastable to X shape {}",
        dims_text(slope_dims), dims_text(x_dims))));
  if (slope.size() == count) return slope;  // already one value per element, in order
  std::vector<int64_t> s(strides.value().begin(), strides.value().end());
  std::vector<T> expanded;
  expanded.reserve(count);
  for_each_offset(x_dims, s, [&](int64_t off) { expanded.push_back(slope[static_cast<size_t>(off)]); });
  return expanded;
}

}  // namespace

ep::EpResult<void> PReluKernel::execute(std::span<const ep::TensorView> inputs,
                                        std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view op = "PRelu";
  DOVRA_TRY(check_arity(op, inputs.size(), 2, 2, outputs.size(), 1));
  const ep::TensorView& x = inputs[0];
  const ep::TensorView& slope_view = inputs[1];
  if (!is_norm_type(x.dtype)) return support::err(unsupported_element_type_error(op, x.dtype));
  DOVRA_TRY(check_output_shape(op, outputs[0], x));
  if (slope_view.dims.size() > x.dims.size())
    return support::err(kernel_failed(fmt::format("PRelu: slope rank {} exceeds X rank {}",
                                         slope_view.dims.size(), x.dims.size())));
  return dispatch_float(op, x.dtype, [&](auto io) -> ep::EpResult<void> {
    using T = WorkingType<decltype(io)>;
    std::vector<T> values = DOVRA_TRY(io.read(op, x));
    std::vector<T> slope = DOVRA_TRY(io.read(op, slope_view));
    std::vector<T> expanded =
        DOVRA_TRY(expand_slope<T>(std::move(slope), slope_view.dims, x.dims, values.size()));
    prelu_apply<T>(values, expanded, values);
    return io.write(outputs[0], std::move(values));
  });
}

ep::EpResult<std::unique_ptr<ep::Kernel>> LpNormalizationKernel::create(const ir::Node& node) {
  int64_t axis = -1;
  uint8_t p = 2;
  if (const ir::AttributeValue* v = node.attribute("axis"))
    if (const int64_t* i = v->as_int()) axis = *i;
  if (const ir::AttributeValue* v = node.attribute("p"))
    if (const int64_t* i = v->as_int()) {
      if (*i != 1 && *i != 2)
        return support::err(kernel_failed(fmt::format("LpNormalization: p must be 1 or 2, got {}", *i)));
      p = static_cast<uint8_t>(*i);
    }
  return std::unique_ptr<ep::Kernel>(std::make_unique<LpNormalizationKernel>(axis, p));
}

ep::EpResult<void> LpNormalizationKernel::execute(std::span<const ep::TensorView> inputs,
                                                  std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view op = "LpNormalization";
  DOVRA_TRY(check_arity(op, inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& x = inputs[0];
  const ep::TensorViewMut& out = outputs[0];
  if (!is_norm_type(x.dtype)) return support::err(unsupported_element_type_error(op, x.dtype));
  if (out.dtype != x.dtype)
    return support::err(kernel_failed(fmt::format("LpNormalization: output dtype {} must match input dtype {}",
                                         ir::data_type_name(out.dtype),
                                         ir::data_type_name(x.dtype))));
  if (!std::equal(out.dims.begin(), out.dims.end(), x.dims.begin(), x.dims.end()))
    return support::err(kernel_failed(fmt::format("LpNormalization: output shape {} must match input shape {}",
                                         dims_text(out.dims), dims_text(x.dims))));
  const auto rank = static_cast<int64_t>(x.dims.size());
  const std::optional<uint64_t> normalized = support::normalize_axis(axis_, x.dims.size());
  if (!normalized)
    return support::err(kernel_failed(
        fmt::format("LpNormalization: axis {} out of range for rank {}", axis_, rank)));
  const auto a = static_cast<int64_t>(*normalized);
  uint64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < a; ++i) outer *= x.dims[static_cast<size_t>(i)];
  for (int64_t i = a + 1; i < rank; ++i) inner *= x.dims[static_cast<size_t>(i)];
  const uint64_t len = x.dims[static_cast<size_t>(a)];
  return dispatch_float(op, x.dtype, [&](auto io) -> ep::EpResult<void> {
    using T = WorkingType<decltype(io)>;
    std::vector<T> values = DOVRA_TRY(io.read(op, x));
    lp_normalize<T>(values, outer, len, inner, p_, values);
    return io.write(out, std::move(values));
  });
}

}  // namespace dovra::ep_cpu
