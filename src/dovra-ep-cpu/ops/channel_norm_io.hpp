// Reading the operands and storing the result of the channel-wise normalisation kernels by X's
// element type, and the shape checks they share.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu::channel_norm_detail {

// The element types the channel normalizations compute in.
inline bool is_norm_type(ir::DataType t) {
  return t == ir::DataType::Float32 || t == ir::DataType::Float16 || t == ir::DataType::BFloat16 ||
         t == ir::DataType::Float64;
}

// How one working precision meets the tensors: a reader that refuses an
// operand of another element type than X's, and the store of the result.
template <class T>
struct FloatIo {
  ep::EpResult<std::vector<T>> (*read)(std::string_view op, const ep::TensorView& view);
  ep::EpResult<void> (*write)(const ep::TensorViewMut& out, std::vector<T> values);
};

template <class T>
T working_type_of(const FloatIo<T>&);
// The working precision of an io (float or double).
template <class Io>
using WorkingType = decltype(working_type_of(std::declval<Io>()));

// Calls body(FloatIo<float>) for Float32, Float16 and BFloat16 X and
// body(FloatIo<double>) for Float64 X; other types are refused.
template <class Body>
ep::EpResult<void> dispatch_float(std::string_view op, ir::DataType x_type, Body&& body) {
  std::optional<ep::EpResult<void>> r;
  visit_float_type(x_type, [&](auto e) {
    using E = decltype(e);
    r.emplace(body(FloatIo<typename E::Acc>{&expect_operand<E>, &E::write_acc}));
  });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error(op, x_type));
}

inline ep::EpResult<void> check_output_shape(std::string_view op, const ep::TensorViewMut& out,
                                             const ep::TensorView& x) {
  if (std::equal(out.dims.begin(), out.dims.end(), x.dims.begin(), x.dims.end()))
    return support::ok;
  return support::err(ep::EpError::kernel_failed(fmt::format(
      "{}: output shape {} must match X shape {}", op, dims_text(out.dims), dims_text(x.dims))));
}

// A parameter must have exactly the dims [n].
inline ep::EpResult<void> check_vector_shape(std::string_view op, std::string_view label,
                                             std::span<const uint64_t> dims, uint64_t n) {
  if (dims.size() == 1 && dims[0] == n) return support::ok;
  return support::err(ep::EpError::kernel_failed(
      fmt::format("{}: {} must have shape [{}], got {}", op, label, n, dims_text(dims))));
}

}  // namespace dovra::ep_cpu::channel_norm_detail
