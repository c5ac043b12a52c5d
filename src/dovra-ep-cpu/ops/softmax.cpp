#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/ops/softmax.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/softmax/softmax.hpp"
#include "dovra-ep-cpu/ops/normalization_common.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using namespace norm_detail;

// The [outer, axis_len, inner] split of dims at `axis`.
struct LineSplit {
  uint64_t outer = 1, axis_len = 1, inner = 1;
};

LineSplit split_lines(std::span<const uint64_t> dims, uint64_t axis, bool legacy_2d) {
  LineSplit s;
  s.outer = dims_product(dims, 0, axis);
  if (legacy_2d) {
    s.axis_len = dims_product(dims, axis, dims.size());
  } else {
    s.axis_len = dims[axis];
    s.inner = dims_product(dims, axis + 1, dims.size());
  }
  return s;
}

// The rank and axis checks Softmax, LogSoftmax and Hardmax share.
ep::EpResult<uint64_t> checked_axis(std::string_view op, int64_t axis,
                                    std::span<const uint64_t> dims) {
  if (dims.empty()) return support::err(kernel_failed(fmt::format("{}: input must have rank >= 1", op)));
  auto a = normalize_axis(axis, dims.size());
  if (!a)
    return support::err(
        kernel_failed(fmt::format("{}: axis {} out of range for rank {}", op, axis, dims.size())));
  return *a;
}

// Hardmax in the element type T, whose values `less` orders; NaN is never
// greater, so it never displaces the current best and stays when first.
template <class T, class Greater>
std::vector<T> hardmax_values(const std::vector<T>& x, uint64_t outer, uint64_t a, uint64_t inner,
                              T one, Greater greater) {
  std::vector<T> y(x.size(), T{});
  if (a == 1) {
    std::fill(y.begin(), y.end(), one);
    return y;
  }
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t i = 0; i < inner; ++i) {
      uint64_t base = o * a * inner + i, best = 0;
      for (uint64_t j = 1; j < a; ++j)
        if (greater(x[base + j * inner], x[base + best * inner])) best = j;
      y[base + best * inner] = one;
    }
  }
  return y;
}

// One-hot of the first maximum along the axis; the half types compare their
// widened values and write their own encoding of one.
template <class E>
ep::EpResult<void> run_hardmax(const ep::TensorView& in, ep::TensorViewMut& out, int64_t axis_attr) {
  using T = typename E::Stored;
  if (out.dtype != in.dtype)
    return support::err(kernel_failed(fmt::format("Hardmax: output dtype {} must match input dtype {}",
                                           type_name(out.dtype), type_name(in.dtype))));
  std::span<const uint64_t> dims = in.dims;
  uint64_t axis = DOVRA_TRY(checked_axis("Hardmax", axis_attr, dims));
  if (dims[axis] == 0) return support::err(kernel_failed("Hardmax: selected axis must be non-empty"));
  std::vector<T> x = DOVRA_TRY(E::read(in));
  uint64_t outer = dims_product(dims, 0, axis);
  uint64_t inner = dims_product(dims, axis + 1, dims.size());
  auto greater = [](T a, T b) { return E::widen(a) > E::widen(b); };
  std::vector<T> y = hardmax_values(x, outer, dims[axis], inner, E::narrow(1), greater);
  return E::write(out, std::span<const T>(y));
}

}  // namespace

ep::EpResult<void> SoftmaxKernel::execute(std::span<const ep::TensorView> inputs,
                                          std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Softmax", inputs.size(), 1, 1, outputs.size(), 1));
  F32Input x = DOVRA_TRY(kernel_input_as_f32("Softmax", inputs[0]));
  std::span<const uint64_t> dims = inputs[0].dims;
  uint64_t axis = DOVRA_TRY(checked_axis("Softmax", axis_, dims));
  uint64_t n = x.size();
  if (n == 0) return support::ok;
  LineSplit s = split_lines(dims, axis, legacy_2d_);
  ep::TensorViewMut& out = outputs[0];
  if (f32_output_is_direct(out, n, x.values().data(), n)) {
    DOVRA_TRY(out.check_raw_layout());
    softmax_axis(x.values(), out.contiguous_span<float>(), s.outer, s.axis_len, s.inner);
    return support::ok;
  }
  std::vector<float> y(n, 0.0f);
  softmax_axis(x.values(), y, s.outer, s.axis_len, s.inner);
  return write_output_from_f32("Softmax", out, y);
}

ep::EpResult<void> LogSoftmaxKernel::execute(std::span<const ep::TensorView> inputs,
                                             std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("LogSoftmax", inputs.size(), 1, 1, outputs.size(), 1));
  F32Input x = DOVRA_TRY(kernel_input_as_f32("LogSoftmax", inputs[0]));
  std::span<const uint64_t> dims = inputs[0].dims;
  uint64_t axis = DOVRA_TRY(checked_axis("LogSoftmax", axis_, dims));
  LineSplit s = split_lines(dims, axis, legacy_2d_);
  uint64_t n = x.size();
  ep::TensorViewMut& out = outputs[0];
  // A fitting f32 output takes the result in place of a scratch copy.
  if (n != 0 && f32_output_is_direct(out, n, x.values().data(), n)) {
    DOVRA_TRY(out.check_raw_layout());
    log_softmax_axis(x.values(), out.contiguous_span<float>(), s.outer, s.axis_len, s.inner);
    return support::ok;
  }
  std::vector<float> y(n, 0.0f);
  log_softmax_axis(x.values(), y, s.outer, s.axis_len, s.inner);
  return write_output_from_f32("LogSoftmax", outputs[0], y);
}

ep::EpResult<void> HardmaxKernel::execute(std::span<const ep::TensorView> inputs,
                                          std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Hardmax", inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& in = inputs[0];
  ep::TensorViewMut& out = outputs[0];
  std::optional<ep::EpResult<void>> r;
  visit_float_type(in.dtype, [&](auto e) { r.emplace(run_hardmax<decltype(e)>(in, out, axis_)); });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error("Hardmax", in.dtype));
}

namespace {

template <bool Legacy>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_softmax(const ir::Node& node, InputShapes) {
  int64_t axis = lenient_int_attribute(node, "axis", Legacy ? 1 : -1);
  return std::unique_ptr<ep::Kernel>(std::make_unique<SoftmaxKernel>(axis, Legacy));
}

template <bool Legacy>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_log_softmax(const ir::Node& node, InputShapes) {
  int64_t axis = lenient_int_attribute(node, "axis", Legacy ? 1 : -1);
  return std::unique_ptr<ep::Kernel>(std::make_unique<LogSoftmaxKernel>(axis, Legacy));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_hardmax(const ir::Node& node, InputShapes) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<HardmaxKernel>(lenient_int_attribute(node, "axis", -1)));
}


// The family reads Float32, Float16, BFloat16 and Float64 input; another
// known type would fail at its first run, so the model is refused up front.
std::optional<std::string> refuse_input_type(std::string_view op, const AdmissionInput& in) {
  if (in.types.empty()) return std::nullopt;
  switch (in.types[0]) {
    case DataType::Undefined: case DataType::Float32: case DataType::Float16:
    case DataType::BFloat16: case DataType::Float64: return std::nullopt;
    default: return unsupported_element_type_text(op, in.types[0]);
  }
}

std::optional<std::string> admit_softmax(const AdmissionInput& in) {
  return refuse_input_type("Softmax", in);
}
std::optional<std::string> admit_log_softmax(const AdmissionInput& in) {
  return refuse_input_type("LogSoftmax", in);
}
std::optional<std::string> admit_hardmax(const AdmissionInput& in) {
  return refuse_input_type("Hardmax", in);
}

const FamilyRow kSoftmaxRows[] = {
    {"Softmax", "", 1, &function_factory<create_softmax<true>>, &admit_softmax},
    {"Softmax", "", 13, &function_factory<create_softmax<false>>, &admit_softmax},
    {"LogSoftmax", "", 1, &function_factory<create_log_softmax<true>>, &admit_log_softmax},
    {"LogSoftmax", "", 13, &function_factory<create_log_softmax<false>>, &admit_log_softmax},
    {"Hardmax", "", 13, &function_factory<create_hardmax>, &admit_hardmax},
};

}  // namespace

std::span<const FamilyRow> softmax_family_rows() { return kSoftmaxRows; }

}  // namespace dovra::ep_cpu
