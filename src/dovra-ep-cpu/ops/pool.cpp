// The pooling kernels: attributes read once by the factories, geometry
// resolved from X at every execution, planes reduced by kernels/pool.
#include "dovra-ep-cpu/ops/pool.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using pool::PoolKind;
using support::err;

EpResult<PoolAttributes> read_pool_attributes(const ir::Node& node, uint64_t n) {
  PoolAttributes a;
  const std::vector<int64_t>* ks = lenient_ints_attribute(node, "kernel_shape");
  if (ks == nullptr) return err(kernel_failed("Pool: kernel_shape is required"));
  if (!all_at_least(*ks, n, 1))
    return err(kernel_failed("Pool: kernel_shape must contain {} positive values", n));
  a.kernel_shape = *ks;
  a.pads = ints_or(node, "pads", 2 * n, 0);
  if (!all_at_least(a.pads, 2 * n, 0))
    return err(kernel_failed("Pool: pads must contain {} * 2 non-negative values", n));
  for (const char* name : {"strides", "dilations"}) {
    std::vector<int64_t> v = ints_or(node, name, n, 1);
    if (!all_at_least(v, n, 1))
      return err(kernel_failed("Pool: {} must contain {} positive values", name, n));
    (name[0] == 's' ? a.strides : a.dilations) = std::move(v);
  }
  a.auto_pad = DOVRA_TRY(read_auto_pad(node, "Pool"));
  a.ceil_mode = lenient_int_attribute(node, "ceil_mode", 0) != 0;
  return a;
}

EpResult<int32_t> read_p(const ir::Node& node, std::string_view op) {
  int64_t p = lenient_int_attribute(node, "p", 2);
  if (p < 1 || p > INT32_MAX) return err(kernel_failed("{}: p must be a positive 32-bit integer", op));
  return static_cast<int32_t>(p);
}

CreateResult create_windowed(const ir::Node& node, InputShapes shapes, std::string_view op,
                             PoolKind kind) {
  if (shapes.empty()) return err(kernel_failed("{}: missing input shape", op));
  if (shapes[0].size() < 3) return err(kernel_failed("{}: input must have rank >= 3", op));
  int32_t p = 2;
  if (kind == PoolKind::Lp) p = DOVRA_TRY(read_p(node, op));
  PoolAttributes a = DOVRA_TRY(read_pool_attributes(node, shapes[0].size() - 2));
  bool flag = false;
  if (kind == PoolKind::Average) flag = lenient_int_attribute(node, "count_include_pad", 0) != 0;
  if (kind == PoolKind::Max) flag = lenient_int_attribute(node, "storage_order", 0) != 0;
  return box_kernel(PoolKernel(std::move(a), kind, flag, p));
}

// Y written straight into a contiguous f32 output, or staged and converted.
template <class Fill>
EpResult<void> write_pooled(std::string_view op, std::span<const ep::TensorView> inputs,
                            const ep::TensorViewMut& y, Fill fill) {
  if (can_write_output_directly(inputs, y)) {
    DOVRA_TRY(y.check_raw_layout());
    if (y.element_count() != 0) fill(reinterpret_cast<float*>(y.data + y.byte_offset));
    return support::ok;
  }
  std::vector<float> values(y.element_count());
  fill(values.data());
  return write_output_from_f32(op, y, values);
}

}  // namespace

pool::PoolGeometry PoolKernel::geometry(std::span<const uint64_t> in) const {
  const size_t n = in.size();
  pool::PoolGeometry g;
  g.in.assign(in.begin(), in.end());
  g.kernel.assign(a_.kernel_shape.begin(), a_.kernel_shape.end());
  g.strides.assign(a_.strides.begin(), a_.strides.end());
  g.dilations.assign(a_.dilations.begin(), a_.dilations.end());
  g.out.resize(n);
  g.pad_begin.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t len = static_cast<int64_t>(in[i]), s = a_.strides[i];
    const int64_t ek = (a_.kernel_shape[i] - 1) * a_.dilations[i] + 1;
    int64_t out = 0, begin = 0;
    switch (a_.auto_pad) {
      case AutoPad::SameUpper:
      case AutoPad::SameLower: {
        out = len / s + (len % s != 0);
        int64_t total = std::max<int64_t>(0, (std::max<int64_t>(out, 1) - 1) * s + ek - len);
        begin = a_.auto_pad == AutoPad::SameUpper ? total / 2 : total - total / 2;
        break;
      }
      case AutoPad::Valid: out = std::max<int64_t>((len - ek) / s + 1, 0); break;
      case AutoPad::NotSet: {
        begin = a_.pads[i];
        const int64_t x = len + a_.pads[i] + a_.pads[n + i] - ek;
        if (!a_.ceil_mode) {
          out = std::max<int64_t>(x / s + 1, 0);
        } else {
          const int64_t q = (x + s - 1) / s;
          out = q < 0 ? 0 : (q * s < len + begin ? q + 1 : q);
        }
        break;
      }
    }
    g.out[i] = static_cast<uint64_t>(out);
    g.pad_begin[i] = begin;
  }
  return g;
}

EpResult<void> PoolKernel::execute(std::span<const ep::TensorView> inputs,
                                   std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Pool", inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& x = inputs[0];
  if (x.dims.size() < 3) return err(kernel_failed("Pool: input must have rank >= 3"));
  if (outputs.size() > 2) return err(kernel_failed("MaxPool: supports at most two outputs"));
  if (outputs.size() == 2 && kind_ != PoolKind::Max)
    return err(kernel_failed("AveragePool and LpPool have exactly one output"));
  // The attribute lists were checked for the rank X had at creation.
  if (x.dims.size() != a_.kernel_shape.size() + 2)
    return err(kernel_failed("Pool: input rank {} differs from the rank {} the kernel was created for",
                             x.dims.size(), a_.kernel_shape.size() + 2));
  pool::PoolGeometry g = geometry(x.dims.subspan(2));
  g.planes = x.dims[0] * x.dims[1];
  std::vector<uint64_t> expected{x.dims[0], x.dims[1]};
  expected.insert(expected.end(), g.out.begin(), g.out.end());
  const ep::TensorViewMut& y = outputs[0];
  if (!std::equal(y.dims.begin(), y.dims.end(), expected.begin(), expected.end()))
    return err(kernel_failed("Pool: output shape {} does not match expected {}", dims_text(y.dims),
                             dims_text(expected)));
  const bool with_indices = outputs.size() == 2;
  if (with_indices && (outputs[1].dtype != ir::DataType::Int64 ||
                       !std::equal(outputs[1].dims.begin(), outputs[1].dims.end(), expected.begin(),
                                   expected.end())))
    return err(kernel_failed("MaxPool: Indices must be an Int64 tensor with the output shape"));
  F32Input x32 = DOVRA_TRY(kernel_input_as_f32("Pool", x));
  const pool::PoolOptions o{kind_, kind_ == PoolKind::Average && flag_,
                            kind_ == PoolKind::Max && flag_, p_};
  std::vector<int64_t> indices(with_indices ? y.element_count() : 0);
  DOVRA_TRY(write_pooled("Pool", inputs, y, [&](float* out) {
    pool::pool_planes(g, o, x32.values().data(), out, with_indices ? indices.data() : nullptr);
  }));
  if (!with_indices) return support::ok;
  std::vector<uint8_t> bytes(indices.size() * sizeof(int64_t));
  if (!bytes.empty()) std::memcpy(bytes.data(), indices.data(), bytes.size());
  return write_output_bytes(outputs[1], bytes);
}

EpResult<void> GlobalPoolKernel::execute(std::span<const ep::TensorView> inputs,
                                         std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("GlobalPool", inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorView& x = inputs[0];
  if (x.dims.size() < 3) return err(kernel_failed("GlobalPool: input must have rank >= 3"));
  std::vector<uint64_t> expected(x.dims.size(), 1);
  expected[0] = x.dims[0];
  expected[1] = x.dims[1];
  const ep::TensorViewMut& y = outputs[0];
  if (!std::equal(y.dims.begin(), y.dims.end(), expected.begin(), expected.end()))
    return err(kernel_failed("GlobalPool: output shape {} does not match expected {}",
                             dims_text(y.dims), dims_text(expected)));
  F32Input x32 = DOVRA_TRY(kernel_input_as_f32("GlobalPool", x));
  uint64_t size = 1;
  for (uint64_t d : x.dims.subspan(2)) size *= d;
  return write_pooled("GlobalPool", inputs, y, [&](float* out) {
    pool::global_pool_planes(kind_, p_, x.dims[0] * x.dims[1], size, x32.values().data(), out);
  });
}

CreateResult create_average_pool_kernel(const ir::Node& node, InputShapes shapes) {
  return create_windowed(node, shapes, "AveragePool", PoolKind::Average);
}
CreateResult create_max_pool_kernel(const ir::Node& node, InputShapes shapes) {
  return create_windowed(node, shapes, "MaxPool", PoolKind::Max);
}
CreateResult create_lp_pool_kernel(const ir::Node& node, InputShapes shapes) {
  return create_windowed(node, shapes, "LpPool", PoolKind::Lp);
}
CreateResult create_global_average_pool_kernel(const ir::Node&, InputShapes) {
  return box_kernel(GlobalPoolKernel(PoolKind::Average, 2));
}
CreateResult create_global_max_pool_kernel(const ir::Node&, InputShapes) {
  return box_kernel(GlobalPoolKernel(PoolKind::Max, 2));
}
CreateResult create_global_lp_pool_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(GlobalPoolKernel(PoolKind::Lp, DOVRA_TRY(read_p(node, "GlobalLpPool"))));
}

}  // namespace dovra::ep_cpu
