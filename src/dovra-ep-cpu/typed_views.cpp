#include "dovra-ep-cpu/typed_views.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpError;
using ir::DataType;

// `what` is "view" for inputs and "output" for outputs.
EpError wrong_type(std::string_view what, DataType expected, DataType got) {
  return EpError::invalid_view(fmt::format("expected {} {}, got {}", ir::data_type_name(expected),
                                           what, ir::data_type_name(got)));
}

template <class T>
ep::EpResult<std::vector<T>> read_typed(const ep::TensorView& view, DataType dtype) {
  uint64_t count = DOVRA_TRY(check_typed_view(view, dtype));
  std::vector<T> values(count);
  gather_elements(view, count, values.data());
  return values;
}

template <class T>
ep::EpResult<void> write_typed(const ep::TensorViewMut& out, DataType dtype,
                               std::span<const T> values) {
  uint64_t count = DOVRA_TRY(check_typed_output(out, dtype, values.size()));
  if (count != 0 && out.is_contiguous()) {
    std::memcpy(out.data + out.byte_offset, values.data(), count * sizeof(T));
    return support::ok;
  }
  scatter_elements<T>(out, values.data(), count, [](T v) { return v; });
  return support::ok;
}

}  // namespace

ep::EpResult<uint64_t> check_typed_view(const ep::TensorView& view, DataType dtype) {
  DOVRA_TRY(view.check_raw_layout());
  if (view.dtype != dtype) return support::err(wrong_type("view", dtype, view.dtype));
  return checked_view_elements(view, *ep::fixed_element_size(dtype));
}

ep::EpResult<uint64_t> check_typed_output(const ep::TensorViewMut& out, DataType dtype,
                                          uint64_t produced) {
  DOVRA_TRY(out.check_raw_layout());
  if (out.dtype != dtype) return support::err(wrong_type("output", dtype, out.dtype));
  uint64_t count = checked_view_elements(out, *ep::fixed_element_size(dtype));
  if (count != produced)
    return support::err(EpError::kernel_failed(
        fmt::format("output element count {} does not match produced {}", count, produced)));
  return count;
}

ep::EpResult<std::vector<float>> expect_f32_view(const ep::TensorView& view) {
  return read_typed<float>(view, DataType::Float32);
}
ep::EpResult<std::vector<uint16_t>> expect_f16_view(const ep::TensorView& view) {
  return read_typed<uint16_t>(view, DataType::Float16);
}
ep::EpResult<std::vector<uint16_t>> expect_bf16_view(const ep::TensorView& view) {
  return read_typed<uint16_t>(view, DataType::BFloat16);
}
ep::EpResult<std::vector<double>> expect_f64_view(const ep::TensorView& view) {
  return read_typed<double>(view, DataType::Float64);
}

ep::EpResult<void> expect_f32_output(const ep::TensorViewMut& out, std::span<const float> values) {
  return write_typed(out, DataType::Float32, values);
}
ep::EpResult<void> expect_f16_output(const ep::TensorViewMut& out,
                                     std::span<const uint16_t> values) {
  return write_typed(out, DataType::Float16, values);
}
ep::EpResult<void> expect_bf16_output(const ep::TensorViewMut& out,
                                      std::span<const uint16_t> values) {
  return write_typed(out, DataType::BFloat16, values);
}
ep::EpResult<void> expect_f64_output(const ep::TensorViewMut& out, std::span<const double> values) {
  return write_typed(out, DataType::Float64, values);
}

ep::EpResult<std::vector<int8_t>> expect_i8_view(const ep::TensorView& view) {
  return read_typed<int8_t>(view, DataType::Int8);
}
ep::EpResult<std::vector<int16_t>> expect_i16_view(const ep::TensorView& view) {
  return read_typed<int16_t>(view, DataType::Int16);
}
ep::EpResult<std::vector<uint16_t>> expect_u16_view(const ep::TensorView& view) {
  return read_typed<uint16_t>(view, DataType::Uint16);
}
ep::EpResult<std::vector<int32_t>> expect_i32_view(const ep::TensorView& view) {
  return read_typed<int32_t>(view, DataType::Int32);
}
ep::EpResult<std::vector<uint32_t>> expect_u32_view(const ep::TensorView& view) {
  return read_typed<uint32_t>(view, DataType::Uint32);
}
ep::EpResult<std::vector<int64_t>> expect_i64_view(const ep::TensorView& view) {
  return read_typed<int64_t>(view, DataType::Int64);
}
ep::EpResult<std::vector<uint64_t>> expect_u64_view(const ep::TensorView& view) {
  return read_typed<uint64_t>(view, DataType::Uint64);
}
ep::EpResult<std::vector<uint8_t>> expect_byte_view(const ep::TensorView& view, DataType dtype) {
  return read_typed<uint8_t>(view, dtype);
}

ep::EpResult<void> expect_i8_output(const ep::TensorViewMut& out, std::span<const int8_t> values) {
  return write_typed(out, DataType::Int8, values);
}
ep::EpResult<void> expect_u8_output(const ep::TensorViewMut& out, std::span<const uint8_t> values) {
  return write_typed(out, DataType::Uint8, values);
}
ep::EpResult<void> expect_i16_output(const ep::TensorViewMut& out, std::span<const int16_t> values) {
  return write_typed(out, DataType::Int16, values);
}
ep::EpResult<void> expect_u16_output(const ep::TensorViewMut& out, std::span<const uint16_t> values) {
  return write_typed(out, DataType::Uint16, values);
}
ep::EpResult<void> expect_i32_output(const ep::TensorViewMut& out, std::span<const int32_t> values) {
  return write_typed(out, DataType::Int32, values);
}
ep::EpResult<void> expect_u32_output(const ep::TensorViewMut& out, std::span<const uint32_t> values) {
  return write_typed(out, DataType::Uint32, values);
}
ep::EpResult<void> expect_i64_output(const ep::TensorViewMut& out, std::span<const int64_t> values) {
  return write_typed(out, DataType::Int64, values);
}
ep::EpResult<void> expect_u64_output(const ep::TensorViewMut& out, std::span<const uint64_t> values) {
  return write_typed(out, DataType::Uint64, values);
}

ep::EpResult<uint64_t> fixed_element_width(DataType dtype) {
  if (auto size = ep::fixed_element_size(dtype)) return *size;
  return support::err(EpError::invalid_view(
      fmt::format("dtype {} has no fixed-width byte layout", ir::data_type_name(dtype))));
}

std::string mixed_operand_type_text(std::string_view op, DataType got, DataType expected) {
  return fmt::format(
      "{}: all operands must share one dtype (WHAT: got a {} operand alongside {}). WHY: ONNX "
      "elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a "
      "`Cast` so every operand is {}.",
      op, ir::data_type_name(got), ir::data_type_name(expected), ir::data_type_name(expected));
}

// The type check comes before any layout check, so a mixed-type operand is
// reported as such even when its view is also malformed.
ep::EpResult<void> require_operand_type(std::string_view op, const ep::TensorView& view,
                                        DataType expected) {
  if (view.dtype != expected)
    return support::err(EpError::kernel_failed(mixed_operand_type_text(op, view.dtype, expected)));
  return support::ok;
}

}  // namespace dovra::ep_cpu
