// QuantizeLinear and DequantizeLinear: the shared readers, the scale layout
// check and the two kernels.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "dovra-ep-cpu/ops/quantization_io.hpp"
#include "dovra-support/half.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using quantization::QuantAxisLayout;

std::string_view name_of(DataType t) { return ir::data_type_name(t); }

ep::EpError refusal(std::string text) { return ep::EpError::kernel_failed(std::move(text)); }

std::vector<uint64_t> quantize_dims(const ep::TensorView& v) { return {v.dims.begin(), v.dims.end()}; }

uint64_t trailing_product(std::span<const uint64_t> dims, size_t from) {
  uint64_t p = 1;
  for (size_t i = from; i < dims.size(); ++i) p *= dims[i];
  return p;
}

// The optional zero point: present when a third input has data; 0 when not.
struct ZeroPoint {
  bool present = false;
  std::vector<int64_t> values{0};
  std::vector<uint64_t> dims;
};

ep::EpResult<ZeroPoint> read_zero_point(std::string_view op, std::span<const ep::TensorView> inputs) {
  ZeroPoint z;
  z.present = inputs.size() == 3 && optional_input_present(inputs, 2);
  if (!z.present) return z;
  z.values = DOVRA_TRY(read_quantized_as_i64(op, inputs[2]));
  z.dims = quantize_dims(inputs[2]);
  return z;
}

ep::EpResult<QuantAxisLayout> quantize_layout_of(std::string_view op, std::span<const ep::TensorView> inputs,
                                        const F32Input& scale, const ZeroPoint& zp,
                                        const QuantAttributes& attrs) {
  return resolve_quant_layout({op, inputs[0].dims, inputs[1].dims.size(), scale.values(),
                               zp.present ? &zp.dims : nullptr, zp.values.size(), attrs});
}

}  // namespace

ep::EpResult<QuantAxisLayout> resolve_quant_layout(const QuantLayoutQuery& q) {
  if (q.scale_rank > 1) return support::err(refusal(fmt::format("{}: scale must be a scalar or 1-D tensor", q.op)));
  for (float s : q.scales)
    if (!(std::isfinite(s) && s > 0.0f))
      return support::err(refusal(fmt::format("{}: scale values must be finite and positive", q.op)));
  if (q.zero_point_dims != nullptr) {
    if (q.zero_point_count != 1 && q.zero_point_count != q.scales.size())
      return support::err(refusal(
          fmt::format("{}: zero_point must be scalar or have the same length as scale", q.op)));
    if (q.zero_point_dims->size() > 1)
      return support::err(refusal(fmt::format("{}: zero_point must be a scalar or 1-D tensor", q.op)));
  }
  if (q.scales.size() == 1) return QuantAxisLayout{};
  const int64_t rank = static_cast<int64_t>(q.data_dims.size());
  const int64_t axis = q.attrs.axis < 0 ? q.attrs.axis + rank : q.attrs.axis;
  if (axis < 0 || axis >= rank)
    return support::err(refusal(
        fmt::format("{}: axis {} is out of range for rank {}", q.op, q.attrs.axis, rank)));
  const uint64_t dim = q.data_dims[static_cast<size_t>(axis)];
  const uint64_t block = q.attrs.blocked ? static_cast<uint64_t>(q.attrs.block_size) : 1;
  const uint64_t expected = dim / block + (dim % block != 0);
  if (q.scales.size() != expected)
    return support::err(refusal(fmt::format("{}: scale length {} does not match expected blocked axis length {}",
                                            q.op, q.scales.size(), expected)));
  return QuantAxisLayout{dim, trailing_product(q.data_dims, static_cast<size_t>(axis) + 1), block,
                         q.scales.size()};
}

ep::EpResult<void> QuantizeLinearKernel::execute(std::span<const ep::TensorView> inputs,
                                                 std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "QuantizeLinear";
  DOVRA_TRY(check_arity(kOp, inputs.size(), 2, 3, outputs.size(), 1));
  F32Input x = DOVRA_TRY(read_float_input_as_f32(kOp, inputs[0]));
  F32Input scale = DOVRA_TRY(read_float_input_as_f32(kOp, inputs[1]));
  const ep::TensorViewMut& out = outputs[0];
  const bool has_zp = inputs.size() == 3 && optional_input_present(inputs, 2);
  const DataType zp_type = has_zp ? inputs[2].dtype : DataType::Uint8;
  if (out.dtype != zp_type)
    return support::err(refusal(fmt::format("QuantizeLinear: output dtype {} must match zero_point dtype {}",
                                            name_of(out.dtype), name_of(zp_type))));
  const ZeroPoint z = DOVRA_TRY(read_zero_point(kOp, inputs));
  const QuantAxisLayout layout = DOVRA_TRY(quantize_layout_of(kOp, inputs, scale, z, attrs_));
  const std::vector<int64_t>& zp = z.values;
  const uint64_t n = x.size();
  switch (out.dtype) {
    case DataType::Uint8: case DataType::Int8: case DataType::Int32: break;
    default: return support::err(refusal(fmt::format("QuantizeLinear: unsupported output dtype {}", name_of(out.dtype))));
  }
  const uint64_t width = out.dtype == DataType::Int32 ? 4 : 1;
  ByteOutput target(out, n * width);
  uint8_t* dst = target.data();
  if (out.dtype == DataType::Uint8) {
    quantization::quantize_values(x.values(), layout, scale.values(), zp, dst);
  } else if (out.dtype == DataType::Int8) {
    quantization::quantize_values(x.values(), layout, scale.values(), zp, reinterpret_cast<int8_t*>(dst));
  } else {
    std::vector<int32_t> q(n);
    quantization::quantize_values(x.values(), layout, scale.values(), zp, q.data());
    if (n != 0) std::memcpy(dst, q.data(), n * 4);  // little-endian host
  }
  return target.finish();
}

ep::EpResult<void> DequantizeLinearKernel::execute(std::span<const ep::TensorView> inputs,
                                                   std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "DequantizeLinear";
  DOVRA_TRY(check_arity(kOp, inputs.size(), 2, 3, outputs.size(), 1));
  QuantizedInput x = DOVRA_TRY(read_quantized_input(kOp, inputs[0]));
  F32Input scale = DOVRA_TRY(read_float_input_as_f32(kOp, inputs[1]));
  const ep::TensorViewMut& out = outputs[0];
  if (out.dtype != inputs[1].dtype)
    return support::err(refusal(fmt::format("DequantizeLinear: output dtype {} must match scale dtype {}",
                                            name_of(out.dtype), name_of(inputs[1].dtype))));
  const ZeroPoint z = DOVRA_TRY(read_zero_point(kOp, inputs));
  // A zero point of another type than x would be read on another scale.
  if (z.present && inputs[2].dtype != inputs[0].dtype)
    return support::err(refusal(fmt::format("DequantizeLinear: zero_point dtype {} must match input dtype {}",
                                            name_of(inputs[2].dtype), name_of(inputs[0].dtype))));
  const QuantAxisLayout layout = DOVRA_TRY(quantize_layout_of(kOp, inputs, scale, z, attrs_));
  const std::vector<int64_t>& zp = z.values;
  // A Float32 output is written in place; the half types narrow from f32.
  const bool f32_out = out.dtype == DataType::Float32;
  std::vector<float> staged(f32_out ? 0 : x.count);
  ByteOutput direct(out, f32_out ? x.count * 4 : 0);
  float* y = f32_out ? reinterpret_cast<float*>(direct.data()) : staged.data();
  switch (x.dtype) {
    case DataType::Uint8:
      quantization::dequantize_values(x.as<uint8_t>(), layout, scale.values(), zp, y);
      break;
    case DataType::Int8:
      quantization::dequantize_values(x.as<int8_t>(), layout, scale.values(), zp, y);
      break;
    default:
      quantization::dequantize_values(x.as<int32_t>(), layout, scale.values(), zp, y);
      break;
  }
  return f32_out ? direct.finish() : write_float_output(out, staged);
}

}  // namespace dovra::ep_cpu
