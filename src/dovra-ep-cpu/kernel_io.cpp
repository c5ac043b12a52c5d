#include "dovra-ep-cpu/kernel_io.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpError;
using ep::EpResult;
using ir::DataType;
using support::err;

EpError count_mismatch(uint64_t expected, uint64_t produced) {
  return EpError::kernel_failed(
      fmt::format("output element count {} does not match produced {}", expected, produced));
}

EpError no_fixed_width(DataType dtype) {
  return EpError::invalid_view(
      fmt::format("dtype {} has no fixed-width byte layout", ir::data_type_name(dtype)));
}

EpError requires_type(std::string_view what, DataType got) {
  return EpError::invalid_view(fmt::format("{} requires {}, got {}", what,
                                           ir::data_type_name(DataType::Float32),
                                           ir::data_type_name(got)));
}

// A 16-bit float input (half or bfloat16) widened to f32: contiguous views
// in bulk, others element by element in logical order.
EpResult<F32Input> widen_16bit(const ep::TensorView& view, bool bfloat) {
  uint64_t count = DOVRA_TRY(check_typed_view(view, view.dtype));
  if (count == 0) return F32Input::borrowed({});
  std::vector<float> values(count);
  if (view.is_contiguous()) {
    auto bits = view.contiguous_span<uint16_t>();
    bfloat ? bf16_slice_to_f32(bits, values) : f16_slice_to_f32(bits, values);
  } else {
    const std::byte* first = view.data + view.byte_offset;
    uint64_t i = 0;
    for_each_offset(view.dims, view.strides, [&](int64_t off) {
      uint16_t b;
      std::memcpy(&b, first + off * 2, 2);
      values[i++] = bfloat ? bf16_to_f32_value(b) : f16_to_f32_value(b);
    });
  }
  return F32Input::owned(std::move(values));
}

// f32 values narrowed into a 16-bit float output, after the typed writer's
// checks; contiguous outputs are converted straight into place.
EpResult<void> narrow_16bit(const ep::TensorViewMut& out, std::span<const float> values,
                            bool bfloat) {
  uint64_t count = DOVRA_TRY(check_typed_output(out, out.dtype, values.size()));
  if (count == 0) return support::ok;
  if (out.is_contiguous()) {
    auto bits = out.contiguous_span<uint16_t>();
    bfloat ? f32_slice_to_bf16(values, bits) : f32_slice_to_f16(values, bits);
    return support::ok;
  }
  if (bfloat)
    scatter_elements<uint16_t>(out, values.data(), count, f32_to_bf16_value);
  else
    scatter_elements<uint16_t>(out, values.data(), count, f32_to_f16_value);
  return support::ok;
}

}  // namespace

std::string unsupported_element_type_text(std::string_view name, DataType dtype) {
  return fmt::format(
      "{0}: unsupported element type {1} (WHAT: this CPU kernel was asked to run {0} on a {1} "
      "tensor). WHY: ONNX does not define {0} for {1}, or arithmetic on it is not implemented by "
      "this execution provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. Float32) "
      "before {0}, or run the op on an EP that implements {1}.",
      name, ir::data_type_name(dtype));
}

EpResult<F32Input> kernel_input_as_f32(std::string_view name, const ep::TensorView& view) {
  switch (view.dtype) {
    case DataType::Float32: {
      if (!view.is_contiguous()) return F32Input::owned(DOVRA_TRY(expect_f32_view(view)));
      uint64_t count = DOVRA_TRY(check_typed_view(view, DataType::Float32));
      if (count == 0) return F32Input::borrowed({});
      return F32Input::borrowed(view.contiguous_span<float>());
    }
    case DataType::Float16: return widen_16bit(view, false);
    case DataType::BFloat16: return widen_16bit(view, true);
    case DataType::Float64: {
      std::vector<double> wide = DOVRA_TRY(expect_f64_view(view));
      std::vector<float> values(wide.size());
      for (size_t i = 0; i < wide.size(); ++i) values[i] = static_cast<float>(wide[i]);
      return F32Input::owned(std::move(values));
    }
    default: return err(EpError::kernel_failed(unsupported_element_type_text(name, view.dtype)));
  }
}

EpResult<void> write_output_from_f32(std::string_view name, const ep::TensorViewMut& out,
                                     std::span<const float> values) {
  switch (out.dtype) {
    case DataType::Float32: {
      if (!out.is_contiguous()) return expect_f32_output(out, values);
      DOVRA_TRY(out.check_raw_layout());
      uint64_t count = checked_view_elements(out, 4);
      if (count != values.size())
        return err(EpError::kernel_failed(fmt::format(
            "{}: output element count {} does not match produced {}", name, count, values.size())));
      if (count != 0) std::memcpy(out.data + out.byte_offset, values.data(), count * 4);
      return support::ok;
    }
    case DataType::Float16: return narrow_16bit(out, values, false);
    case DataType::BFloat16: return narrow_16bit(out, values, true);
    case DataType::Float64: {
      uint64_t count = DOVRA_TRY(check_typed_output(out, DataType::Float64, values.size()));
      scatter_elements<double>(out, values.data(), count, [](float v) { return double{v}; });
      return support::ok;
    }
    default: return err(EpError::kernel_failed(unsupported_element_type_text(name, out.dtype)));
  }
}

EpResult<std::vector<float>> read_f32_input(const ep::TensorView& view) {
  DOVRA_TRY(view.check_raw_layout());
  if (view.dtype != DataType::Float32) return err(requires_type("f32 kernel input", view.dtype));
  std::vector<float> values(checked_view_elements(view, 4));
  gather_elements(view, values.size(), values.data());
  return values;
}

EpResult<std::vector<int64_t>> read_index_input_i64(const ep::TensorView& view) {
  DOVRA_TRY(view.check_raw_layout());
  if (ir::checked_element_count(view.dims) == uint64_t{0}) return std::vector<int64_t>();
  if (view.dtype != DataType::Int64 && view.dtype != DataType::Int32)
    return err(EpError::invalid_view(fmt::format("index tensor must be Int64 or Int32, got {}",
                                                 ir::data_type_name(view.dtype))));
  uint64_t count = checked_view_elements(view, *ep::fixed_element_size(view.dtype));
  std::vector<int64_t> values(count);
  if (view.dtype == DataType::Int64) {
    gather_elements(view, count, values.data());
    return values;
  }
  const std::byte* first = view.data + view.byte_offset;
  uint64_t i = 0;
  for_each_offset(view.dims, view.strides, [&](int64_t off) {
    int32_t v;
    std::memcpy(&v, first + off * 4, 4);
    values[i++] = v;  // sign-extended: -1 stays -1
  });
  return values;
}

EpResult<std::vector<uint8_t>> read_input_bytes(const ep::TensorView& view) {
  DOVRA_TRY(view.check_raw_layout());
  auto size = ep::fixed_element_size(view.dtype);
  if (!size) return err(no_fixed_width(view.dtype));
  uint64_t count = checked_view_elements(view, *size);
  std::vector<uint8_t> bytes(count * *size);  // fits: the storage check bounded it
  if (count == 0) return bytes;
  const std::byte* first = view.data + view.byte_offset;
  if (view.is_contiguous()) {
    std::memcpy(bytes.data(), first, bytes.size());
    return bytes;
  }
  uint8_t* dst = bytes.data();
  for_each_offset(view.dims, view.strides, [&](int64_t off) {
    std::memcpy(dst, first + off * static_cast<int64_t>(*size), *size);
    dst += *size;
  });
  return bytes;
}

EpResult<void> write_f32_output(const ep::TensorViewMut& out, std::span<const float> values) {
  DOVRA_TRY(out.check_raw_layout());
  if (out.dtype != DataType::Float32) return err(requires_type("f32 kernel output", out.dtype));
  uint64_t count = checked_view_elements(out, 4);
  if (count != values.size()) return err(count_mismatch(count, values.size()));
  if (count == 0) return support::ok;
  if (out.is_contiguous()) {
    std::memcpy(out.data + out.byte_offset, values.data(), count * 4);
    return support::ok;
  }
  scatter_elements<float>(out, values.data(), count, [](float v) { return v; });
  return support::ok;
}

EpResult<void> write_output_bytes(const ep::TensorViewMut& out, std::span<const uint8_t> bytes) {
  DOVRA_TRY(out.check_raw_layout());
  auto size = ep::fixed_element_size(out.dtype);
  if (!size) return err(no_fixed_width(out.dtype));
  uint64_t count = checked_view_elements(out, *size);
  uint64_t expected = count * *size;
  if (bytes.size() != expected)
    return err(EpError::kernel_failed(fmt::format("output byte count {} does not match produced {}",
                                                  expected, bytes.size())));
  if (count == 0) return support::ok;
  std::byte* first = out.data + out.byte_offset;
  if (out.is_contiguous()) {
    std::memcpy(first, bytes.data(), expected);
    return support::ok;
  }
  const uint8_t* src = bytes.data();
  for_each_offset(out.dims, out.strides, [&](int64_t off) {
    std::memcpy(first + off * static_cast<int64_t>(*size), src, *size);
    src += *size;
  });
  return support::ok;
}

uint16_t half_pow_element(uint16_t base, double exponent) {
  float r = powf(f16_to_f32_value(base), static_cast<float>(exponent));
  return f32_to_f16_value(r);
}

F32OutputBuffer::F32OutputBuffer(std::string_view op, const ep::TensorViewMut& out, uint64_t count,
                                 std::span<const std::span<const float>> inputs)
    : op_(op), out_(&out), count_(count) {
  bool direct = out.dtype == ir::DataType::Float32 && out.data != nullptr && out.is_contiguous() &&
                out.check_raw_layout().is_ok() && checked_view_elements(out, 4) == count;
  const auto* first = reinterpret_cast<const std::byte*>(out.data + out.byte_offset);
  for (std::span<const float> in : inputs)
    direct = direct && !byte_ranges_overlap(first, count * 4, reinterpret_cast<const std::byte*>(in.data()),
                                            in.size_bytes());
  if (direct) direct_ = reinterpret_cast<float*>(out.data + out.byte_offset);
  else staging_.assign(count, 0.0f);
}

ep::EpResult<void> F32OutputBuffer::finish() const {
  if (direct_ != nullptr) return support::ok;
  return write_output_from_f32(op_, *out_, staging_);
}

}  // namespace dovra::ep_cpu
