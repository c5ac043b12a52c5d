// ConvTranspose: attributes read once; the geometry follows X at every run.
#include <algorithm>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/conv/conv_transpose.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/conv.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

constexpr const char* kRankText = "ConvTranspose: X and W must have equal rank between 3 and 5";

bool rank_ok(size_t x, size_t w) { return x >= 3 && x <= 5 && x == w; }

EpResult<std::vector<int64_t>> non_negative(const ir::Node& node, const char* name, uint64_t count,
                                            uint64_t n) {
  std::vector<int64_t> v = ints_or(node, name, count, 0);
  if (!all_at_least(v, count, 0))
    return err(kernel_failed("ConvTranspose: {} must contain {} non-negative values for spatial rank {}",
                             name, count, n));
  return v;
}

}  // namespace

CreateResult create_conv_transpose_kernel(const ir::Node& node, InputShapes shapes) {
  if (shapes.empty()) return err(kernel_failed("ConvTranspose: missing X shape"));
  if (shapes.size() == 1) return err(kernel_failed("ConvTranspose: missing W shape"));
  const std::vector<uint64_t>& x = shapes[0];
  const std::vector<uint64_t>& w = shapes[1];
  if (!rank_ok(x.size(), w.size())) return err(kernel_failed(kRankText));
  const uint64_t n = x.size() - 2;
  ConvTransposeKernel::Attributes a;
  a.node_name = node.name;
  a.kernel_shape = std::vector<int64_t>(w.begin() + 2, w.end());
  if (const std::vector<int64_t>* ks = lenient_ints_attribute(node, "kernel_shape")) a.kernel_shape = *ks;
  if (!all_at_least(a.kernel_shape, n, 1) ||
      !std::equal(a.kernel_shape.begin(), a.kernel_shape.end(), w.begin() + 2, w.end(),
                  [](int64_t k, uint64_t d) { return static_cast<uint64_t>(k) == d; }))
    return err(kernel_failed("ConvTranspose: kernel_shape must match the spatial dimensions of W"));
  if (const int64_t* group = lenient_int_attribute(node, "group")) {
    if (*group < 1) return err(kernel_failed("ConvTranspose: group must be positive"));
    a.group = static_cast<uint64_t>(*group);
  }
  if (const std::vector<int64_t>* os = lenient_ints_attribute(node, "output_shape")) {
    if (!all_at_least(*os, n, 0))
      return err(kernel_failed("ConvTranspose: output_shape must contain {} non-negative values", n));
    a.output_shape = *os;
  }
  a.pads = DOVRA_TRY(non_negative(node, "pads", 2 * n, n));
  for (const char* name : {"dilations", "strides"}) {
    std::vector<int64_t> v = ints_or(node, name, n, 1);
    if (!all_at_least(v, n, 1))
      return err(kernel_failed("ConvTranspose: {} must contain {} positive values", name, n));
    (name[0] == 'd' ? a.dilations : a.strides) = std::move(v);
  }
  a.output_padding = DOVRA_TRY(non_negative(node, "output_padding", n, n));
  for (uint64_t i = 0; i < n; ++i)
    if (a.output_padding[i] >= a.strides[i] && a.output_padding[i] >= a.dilations[i])
      return err(kernel_failed(
          "ConvTranspose: each output_padding value must be smaller than the corresponding stride or dilation"));
  a.auto_pad = DOVRA_TRY(read_auto_pad(node, "ConvTranspose"));
  return box_kernel(ConvTransposeKernel(std::move(a)));
}

EpResult<ConvTransposeKernel::Resolved> ConvTransposeKernel::geometry(
    std::span<const uint64_t> x_spatial) const {
  const size_t n = x_spatial.size();
  Resolved r{std::vector<uint64_t>(n), std::vector<int64_t>(2 * n)};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t in = x_spatial[i], k = static_cast<uint64_t>(a_.kernel_shape[i]);
    const uint64_t d = static_cast<uint64_t>(a_.dilations[i]), s = static_cast<uint64_t>(a_.strides[i]);
    uint64_t ek = 0, full = 0;
    if (__builtin_mul_overflow(k - 1, d, &ek) || __builtin_add_overflow(ek, 1, &ek))
      return err(kernel_failed("ConvTranspose: effective kernel overflow"));
    if (__builtin_mul_overflow(s, in > 0 ? in - 1 : 0, &full) ||
        __builtin_add_overflow(full, static_cast<uint64_t>(a_.output_padding[i]), &full) ||
        __builtin_add_overflow(full, ek, &full) || full > uint64_t{INT64_MAX})
      return err(kernel_failed("ConvTranspose: output size overflow"));
    int64_t total = 0;
    if (a_.output_shape) {
      r.out[i] = static_cast<uint64_t>((*a_.output_shape)[i]);
      total = static_cast<int64_t>(full) - (*a_.output_shape)[i];
    } else if (a_.auto_pad == AutoPad::SameUpper || a_.auto_pad == AutoPad::SameLower) {
      if (__builtin_mul_overflow(in, s, &r.out[i]) || r.out[i] > uint64_t{INT64_MAX})
        return err(kernel_failed("ConvTranspose: output size overflow"));
      total = static_cast<int64_t>(full) - static_cast<int64_t>(r.out[i]);
    } else if (a_.auto_pad == AutoPad::Valid) {
      r.out[i] = full;
      continue;
    } else {
      int64_t out = static_cast<int64_t>(full) - (a_.pads[i] + a_.pads[n + i]);
      if (out < 0) return err(kernel_failed("ConvTranspose: pads produce a negative output dimension"));
      r.out[i] = static_cast<uint64_t>(out);
      r.pads[i] = a_.pads[i];
      r.pads[n + i] = a_.pads[n + i];
      continue;
    }
    const int64_t half = total >= 0 ? total / 2 : -((-total + 1) / 2);  // floor
    r.pads[i] = a_.auto_pad == AutoPad::SameUpper ? half : total - half;
    r.pads[n + i] = total - r.pads[i];
  }
  return r;
}

namespace {

struct Operands {
  const ep::TensorView& x;
  const ep::TensorView& w;
  const ep::TensorView* b;
  const ep::TensorViewMut& y;
};

EpResult<void> run_f32(const conv::ConvTransposeShape& s, const Operands& o,
                       std::span<const ep::TensorView> inputs) {
  F32Input x = DOVRA_TRY(kernel_input_as_f32("ConvTranspose", o.x));
  F32Input w = DOVRA_TRY(kernel_input_as_f32("ConvTranspose", o.w));
  std::optional<F32Input> b;
  if (o.b != nullptr) b.emplace(DOVRA_TRY(kernel_input_as_f32("ConvTranspose", *o.b)));
  const float* bias = b ? b->values().data() : nullptr;
  const bool generic = gemm::use_generic_gemm_backend();
  const uint64_t count = o.y.element_count();
  if (can_write_output_directly(inputs, o.y)) {
    DOVRA_TRY(o.y.check_raw_layout());
    if (count == 0) return support::ok;
    return conv::conv_transpose_f32(s, x.values().data(), w.values().data(), bias, generic,
                                    reinterpret_cast<float*>(o.y.data + o.y.byte_offset));
  }
  std::vector<float> result(count);
  DOVRA_TRY(conv::conv_transpose_f32(s, x.values().data(), w.values().data(), bias, generic,
                                     result.data()));
  return write_output_from_f32("ConvTranspose", o.y, result);
}

EpResult<void> run_f64(const conv::ConvTransposeShape& s, const Operands& o) {
  std::vector<double> x = DOVRA_TRY(expect_f64_view(o.x));
  std::vector<double> w = DOVRA_TRY(expect_f64_view(o.w));
  std::vector<double> b;
  if (o.b != nullptr) b = DOVRA_TRY(expect_f64_view(*o.b));
  std::vector<double> y(o.y.element_count());
  conv::conv_transpose_f64(s, x.data(), w.data(), o.b != nullptr ? b.data() : nullptr, y.data());
  return expect_f64_output(o.y, y);
}

}  // namespace

EpResult<void> ConvTransposeKernel::execute(std::span<const ep::TensorView> inputs,
                                            std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("ConvTranspose", inputs.size(), 2, 3, outputs.size(), 1));
  const ep::TensorView &x = inputs[0], &w = inputs[1];
  if (!rank_ok(x.dims.size(), w.dims.size())) return err(kernel_failed(kRankText));
  if (w.dims[0] != x.dims[1] || w.dims[0] % a_.group != 0 || w.dims[1] == 0)
    return err(kernel_failed(
        "ConvTranspose: W must be [C_in, C_out/group, kernel...] and C_in must be divisible by group"));
  const std::span<const uint64_t> w_spatial = w.dims.subspan(2);
  if (!std::equal(w_spatial.begin(), w_spatial.end(), a_.kernel_shape.begin(), a_.kernel_shape.end(),
                  [](uint64_t d, int64_t k) { return d == static_cast<uint64_t>(k); }))
    return err(kernel_failed("ConvTranspose: node '{}': W spatial dims {} do not match kernel_shape {}",
                             a_.node_name, dims_text(w_spatial), ints_text(a_.kernel_shape)));
  if (x.dtype != DT::Float32 && x.dtype != DT::Float16 && x.dtype != DT::BFloat16 &&
      x.dtype != DT::Float64)
    return err(unsupported_element_type_error("ConvTranspose", x.dtype));
  const Resolved r = DOVRA_TRY(geometry(x.dims.subspan(2)));
  uint64_t c_out = 0;
  if (__builtin_mul_overflow(w.dims[1], a_.group, &c_out))
    return err(kernel_failed("ConvTranspose: channel count overflow"));
  std::vector<uint64_t> expected{x.dims[0], c_out};
  expected.insert(expected.end(), r.out.begin(), r.out.end());
  ep::TensorViewMut& y = outputs[0];
  if (!std::equal(y.dims.begin(), y.dims.end(), expected.begin(), expected.end()))
    return err(kernel_failed("ConvTranspose: output shape {}, expected {}", dims_text(y.dims),
                             dims_text(expected)));
  if (w.dtype != x.dtype || y.dtype != x.dtype)
    return err(kernel_failed("ConvTranspose: X, W, and Y must have the same dtype"));
  const ep::TensorView* b = optional_input_present(inputs, 2) ? &inputs[2] : nullptr;
  if (b != nullptr && (b->dtype != x.dtype || b->dims.size() != 1 || b->dims[0] != c_out))
    return err(kernel_failed("ConvTranspose: B must have shape [{}] and match X dtype", c_out));
  conv::ConvTransposeShape s;
  s.batch = x.dims[0];
  s.in_channels = x.dims[1];
  s.out_channels = c_out;
  s.group = a_.group;
  s.in.assign(x.dims.begin() + 2, x.dims.end());
  s.kernel.assign(w_spatial.begin(), w_spatial.end());
  s.out = r.out;
  s.strides.assign(a_.strides.begin(), a_.strides.end());
  s.dilations.assign(a_.dilations.begin(), a_.dilations.end());
  s.begin.assign(r.pads.begin(), r.pads.begin() + static_cast<int64_t>(r.out.size()));
  const Operands o{x, w, b, y};
  if (x.dtype == DT::Float64) return run_f64(s, o);
  return run_f32(s, o, inputs);
}

}  // namespace dovra::ep_cpu
