#include "dovra-ep-cpu/typed_views.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/tensor_walk.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpError;
using ir::DataType;

EpError wrong_type(DataType expected, DataType got) {
  return EpError::invalid_view(fmt::format("expected {} view, got {}", ir::data_type_name(expected),
                                           ir::data_type_name(got)));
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
  if (view.dtype != dtype) return support::err(wrong_type(dtype, view.dtype));
  return checked_view_elements(view, *ep::fixed_element_size(dtype));
}

ep::EpResult<uint64_t> check_typed_output(const ep::TensorViewMut& out, DataType dtype,
                                          uint64_t produced) {
  DOVRA_TRY(out.check_raw_layout());
  if (out.dtype != dtype) return support::err(wrong_type(dtype, out.dtype));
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

}  // namespace dovra::ep_cpu
