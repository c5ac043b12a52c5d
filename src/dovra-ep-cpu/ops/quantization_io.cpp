#include "dovra-ep-cpu/ops/quantization_io.hpp"

#include <fmt/format.h>

#include "dovra-support/half.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

bool quantized_type(DataType t) {
  return t == DataType::Uint8 || t == DataType::Int8 || t == DataType::Int32;
}

ep::EpError unsupported_quantized(std::string_view op, DataType t) {
  return ep::EpError::kernel_failed(
      fmt::format("{}: only Int8, Uint8, and Int32 quantized tensors are supported, got {}", op,
                  ir::data_type_name(t)));
}

}  // namespace

ep::EpResult<F32Input> read_float_input_as_f32(std::string_view op, const ep::TensorView& view) {
  switch (view.dtype) {
    case DataType::Float32: case DataType::Float16: case DataType::BFloat16:
      return kernel_input_as_f32(op, view);
    default:
      return support::err(ep::EpError::kernel_failed(
          fmt::format("{}: only Float32, Float16, and BFloat16 inputs are supported, got {}", op,
                      ir::data_type_name(view.dtype))));
  }
}

ep::EpResult<InputBytes> input_bytes(const ep::TensorView& view) {
  DOVRA_TRY(view.check_raw_layout());
  InputBytes b;
  if (view.is_contiguous() && view.element_count() != 0) {
    b.size = view.storage_bytes();
    if (b.size <= view.extent && view.byte_offset <= view.extent - b.size) {
      b.data = reinterpret_cast<const uint8_t*>(view.data + view.byte_offset);
      return b;
    }
  }
  b.owned = DOVRA_TRY(read_input_bytes(view));
  b.data = b.owned.data();
  b.size = b.owned.size();
  return b;
}

ep::EpResult<QuantizedInput> read_quantized_input(std::string_view op, const ep::TensorView& view) {
  if (!quantized_type(view.dtype)) return support::err(unsupported_quantized(op, view.dtype));
  InputBytes b = DOVRA_TRY(input_bytes(view));
  QuantizedInput q;
  q.dtype = view.dtype;
  q.count = b.size / (view.dtype == DataType::Int32 ? 4 : 1);
  q.owned = std::move(b.owned);
  q.bytes = q.owned.empty() ? b.data : q.owned.data();
  return q;
}

ep::EpResult<std::vector<int64_t>> read_quantized_as_i64(std::string_view op,
                                                         const ep::TensorView& view) {
  QuantizedInput q = DOVRA_TRY(read_quantized_input(op, view));
  std::vector<int64_t> out(q.count);
  for (uint64_t i = 0; i < q.count; ++i) {
    switch (q.dtype) {
      case DataType::Uint8: out[i] = q.as<uint8_t>()[i]; break;
      case DataType::Int8: out[i] = q.as<int8_t>()[i]; break;
      default: out[i] = q.as<int32_t>()[i]; break;
    }
  }
  return out;
}

ByteOutput::ByteOutput(const ep::TensorViewMut& out, uint64_t bytes) : out_(out) {
  if (bytes != 0 && out.check_raw_layout().is_ok() && out.is_contiguous() &&
      out.storage_bytes() == bytes && bytes <= out.extent && out.byte_offset <= out.extent - bytes) {
    direct_ = reinterpret_cast<uint8_t*>(out.data + out.byte_offset);
  } else {
    staged_.resize(bytes);
  }
}

ep::EpResult<void> ByteOutput::finish() {
  if (direct_ != nullptr) return support::ok;
  return write_output_bytes(out_, staged_);
}

ep::EpResult<void> write_float_output(const ep::TensorViewMut& out, std::span<const float> values) {
  switch (out.dtype) {
    case DataType::Float32: return write_f32_output(out, values);
    case DataType::Float16: case DataType::BFloat16: {
      const bool half = out.dtype == DataType::Float16;
      std::vector<uint8_t> bytes(values.size() * 2);
      for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t v = half ? support::f32_to_f16(values[i]) : support::f32_to_bf16(values[i]);
        bytes[2 * i] = static_cast<uint8_t>(v);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      return write_output_bytes(out, bytes);
    }
    default:
      return support::err(ep::EpError::kernel_failed(
          fmt::format("quantization: floating output must be Float32, Float16, or BFloat16, got {}",
                      ir::data_type_name(out.dtype))));
  }
}

}  // namespace dovra::ep_cpu
