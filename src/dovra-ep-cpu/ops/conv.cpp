// Conv: the factory resolves the geometry once; execute checks the inputs
// against it and runs the f32 driver of kernels/conv.
#include "dovra-ep-cpu/ops/conv.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/conv/conv2d.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

std::vector<uint64_t> as_u64(const std::vector<int64_t>& v) {
  return std::vector<uint64_t>(v.begin(), v.end());
}

// Output extent and resolved pads of one spatial axis.
EpResult<uint64_t> conv_axis(uint64_t in, uint64_t k, uint64_t s, uint64_t d, AutoPad auto_pad,
                             uint64_t& begin, uint64_t& end) {
  uint64_t ek = 0;
  if (__builtin_mul_overflow(k - 1, d, &ek) || __builtin_add_overflow(ek, 1, &ek))
    return err(kernel_failed("Conv: kernel size overflow"));
  switch (auto_pad) {
    case AutoPad::NotSet: {
      uint64_t padded = 0;
      if (__builtin_add_overflow(in, begin, &padded) || __builtin_add_overflow(padded, end, &padded))
        return err(kernel_failed("Conv: padded size overflow"));
      return padded >= ek ? (padded - ek) / s + 1 : 0;
    }
    case AutoPad::Valid:
      begin = end = 0;
      return in >= ek ? (in - ek) / s + 1 : 0;
    case AutoPad::SameUpper:
    case AutoPad::SameLower: {
      uint64_t out = in / s + (in % s != 0), total = 0;
      if (__builtin_mul_overflow(out > 0 ? out - 1 : 0, s, &total) ||
          __builtin_add_overflow(total, ek, &total))
        return err(kernel_failed("Conv: padding size overflow"));
      uint64_t pad = total > in ? total - in : 0;
      begin = auto_pad == AutoPad::SameUpper ? pad / 2 : pad - pad / 2;
      end = pad - begin;
      return out;
    }
  }
  return uint64_t{0};
}

// Steps 3 to 8 of the factory: group, channels, kernel and the lists.
EpResult<ConvKernel::Geometry> read_conv_attributes(const ir::Node& node,
                                                    const std::vector<uint64_t>& x,
                                                    const std::vector<uint64_t>& w) {
  ConvKernel::Geometry g;
  const uint64_t n = x.size() - 2;
  if (const int64_t* group = lenient_int_attribute(node, "group")) {
    if (*group <= 0) return err(kernel_failed("Conv: group must be positive, got {}", *group));
    g.group = static_cast<uint64_t>(*group);
  }
  if (x[1] % g.group != 0 || w[0] % g.group != 0 || x[1] / g.group != w[1])
    return err(kernel_failed("Conv: incompatible channels/group: X channels={}, W={}, group={}",
                             x[1], dims_text(w), g.group));
  const std::vector<uint64_t> kernel(w.begin() + 2, w.end());
  if (std::find(kernel.begin(), kernel.end(), 0) != kernel.end())
    return err(kernel_failed("Conv: kernel dimensions must be positive, got {}", dims_text(kernel)));
  if (const std::vector<int64_t>* ks = lenient_ints_attribute(node, "kernel_shape")) {
    if (!all_at_least(*ks, n, 1) || as_u64(*ks) != kernel)
      return err(kernel_failed("Conv: kernel_shape must match W spatial shape {}, got {}",
                               dims_text(kernel), ints_text(*ks)));
  }
  for (const char* name : {"strides", "dilations"}) {
    std::vector<int64_t> v = ints_or(node, name, n, 1);
    if (!all_at_least(v, n, 1))
      return err(kernel_failed("Conv: {} must contain {} positive values, got {}", name, n, ints_text(v)));
    (name[0] == 's' ? g.strides : g.dilations) = as_u64(v);
  }
  std::vector<int64_t> pads = ints_or(node, "pads", 2 * n, 0);
  if (!all_at_least(pads, 2 * n, 0))
    return err(kernel_failed("Conv: pads must contain {} non-negative values, got {}", 2 * n, ints_text(pads)));
  g.pads = as_u64(pads);
  return g;
}

}  // namespace

CreateResult create_conv_kernel(const ir::Node& node, InputShapes shapes) {
  if (shapes.empty()) return err(kernel_failed("Conv: missing X shape"));
  if (shapes.size() == 1) return err(kernel_failed("Conv: missing W shape"));
  const std::vector<uint64_t>& x = shapes[0];
  const std::vector<uint64_t>& w = shapes[1];
  if ((x.size() != 3 && x.size() != 4) || x.size() != w.size())
    return err(kernel_failed("Conv: requires matching rank-3 NCL or rank-4 NCHW tensors, got X={}, W={}",
                             dims_text(x), dims_text(w)));
  ConvKernel::Geometry g = DOVRA_TRY(read_conv_attributes(node, x, w));
  const AutoPad auto_pad = DOVRA_TRY(read_auto_pad(node, "Conv"));
  const uint64_t n = x.size() - 2;
  g.y_shape = {x[0], w[0]};
  for (uint64_t i = 0; i < n; ++i)
    g.y_shape.push_back(DOVRA_TRY(conv_axis(x[2 + i], w[2 + i], g.strides[i], g.dilations[i],
                                            auto_pad, g.pads[i], g.pads[n + i])));
  g.fused_relu = lenient_str_attribute(node, "activation") == std::optional<std::string_view>("Relu");
  g.x_shape = x;
  g.w_shape = w;
  return box_kernel(ConvKernel(std::move(g)));
}

namespace {

conv::Conv2dShape conv2d_shape(const ConvKernel::Geometry& g) {
  const bool one_d = g.x_shape.size() == 3;
  conv::Conv2dShape s;
  s.batch = g.x_shape[0];
  s.channels = g.x_shape[1];
  s.height = one_d ? 1 : g.x_shape[2];
  s.width = g.x_shape.back();
  s.out_channels = g.w_shape[0];
  s.kernel_h = one_d ? 1 : g.w_shape[2];
  s.kernel_w = g.w_shape.back();
  s.out_h = one_d ? 1 : g.y_shape[2];
  s.out_w = g.y_shape.back();
  s.stride_h = one_d ? 1 : g.strides[0];
  s.stride_w = g.strides.back();
  s.dilation_h = one_d ? 1 : g.dilations[0];
  s.dilation_w = g.dilations.back();
  s.pad_top = one_d ? 0 : g.pads[0];
  s.pad_left = one_d ? g.pads[0] : g.pads[1];
  s.group = g.group;
  auto ones = [](const std::vector<uint64_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint64_t e) { return e == 1; });
  };
  s.pointwise = s.kernel_h == 1 && s.kernel_w == 1 && ones(g.strides) && ones(g.dilations) &&
                std::all_of(g.pads.begin(), g.pads.end(), [](uint64_t p) { return p == 0; });
  return s;
}

bool conv_type(DT t) { return t == DT::Float32 || t == DT::Float16 || t == DT::BFloat16; }

}  // namespace

EpResult<void> ConvKernel::execute(std::span<const ep::TensorView> inputs,
                                   std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Conv", inputs.size(), 2, 3, outputs.size(), 1));
  const ep::TensorView &x = inputs[0], &w = inputs[1];
  const bool has_bias = optional_input_present(inputs, 2);
  ep::TensorViewMut& y = outputs[0];
  if (!conv_type(y.dtype) || x.dtype != y.dtype || w.dtype != y.dtype ||
      (has_bias && inputs[2].dtype != y.dtype))
    return err(kernel_failed("Conv: X, W, optional B, and Y must share f32, f16, or bf16 dtype"));
  auto same = [](std::span<const uint64_t> a, const std::vector<uint64_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (!same(x.dims, g_.x_shape) || !same(w.dims, g_.w_shape) || !same(y.dims, g_.y_shape))
    return err(kernel_failed("Conv: runtime shapes X={}, W={}, Y={}; expected X={}, W={}, Y={}",
                             dims_text(x.dims), dims_text(w.dims), dims_text(y.dims),
                             dims_text(g_.x_shape), dims_text(g_.w_shape), dims_text(g_.y_shape)));
  if (has_bias && (inputs[2].dims.size() != 1 || inputs[2].dims[0] != g_.w_shape[0]))
    return err(kernel_failed("Conv: bias must have shape [{}], got {}", g_.w_shape[0],
                             dims_text(inputs[2].dims)));
  F32Input x32 = DOVRA_TRY(kernel_input_as_f32("Conv", x));
  F32Input w32 = DOVRA_TRY(input_as_f32_cached(*state_, 1, w, "Conv"));
  std::optional<F32Input> b32;
  if (has_bias) b32.emplace(DOVRA_TRY(kernel_input_as_f32("Conv", inputs[2])));
  const conv::Conv2dShape s = conv2d_shape(g_);
  const bool generic = gemm::use_generic_gemm_backend();
  const float* bias = b32 ? b32->values().data() : nullptr;
  const uint64_t count = y.element_count();
  const std::vector<float>* packed = nullptr;
  if (!generic && state_->constant_input[1] && conv::conv_uses_packed_weight(s)) {
    const uint64_t mg = s.out_channels / s.group, depth = w32.size() / std::max<uint64_t>(s.out_channels, 1);
    packed = gemm::prepared_packed_row_panels(state_->packed_weight, w32.values().data(),
                                              w32.size(), s.group, mg, depth);
  }
  auto run = [&](float* out) {
    return conv::conv2d_f32(s, x32.values().data(), x32.size(), w32.values().data(), w32.size(),
                            bias, g_.fused_relu, generic, out, count,
                            packed != nullptr ? packed->data() : nullptr,
                            packed != nullptr ? packed->size() : 0);
  };
  if (can_write_output_directly(inputs, y)) {
    DOVRA_TRY(y.check_raw_layout());
    if (count == 0) return support::ok;
    return run(reinterpret_cast<float*>(y.data + y.byte_offset));
  }
  std::vector<float> result(count, 0.0f);
  DOVRA_TRY(run(result.data()));
  return write_output_from_f32("Conv", y, result);
}

}  // namespace dovra::ep_cpu
