#include "dovra-ep-api/tensor_view.hpp"

#include <fmt/format.h>

#include "dovra-support/panic.hpp"

namespace dovra::ep {

std::optional<uint64_t> fixed_element_size(DataType t) {
  switch (t) {
    case DataType::Float32: case DataType::Int32: case DataType::Uint32: return 4;
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      return 2;
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64:
      return 8;
    case DataType::Complex128: return 16;
    case DataType::Uint8: case DataType::Int8: case DataType::Bool: case DataType::Float8E4M3FN:
    case DataType::Float8E4M3FNUZ: case DataType::Float8E5M2: case DataType::Float8E5M2FNUZ:
    case DataType::Float8E8M0:
      return 1;
    default: return std::nullopt;
  }
}

support::Result<void, EpError> check_raw_layout_parts(bool data_is_null, DataType dtype,
                                                      size_t dims_rank, size_t strides_rank,
                                                      uint64_t byte_offset) {
  if (data_is_null) return support::err(EpError::invalid_view("data pointer is null"));
  if (dims_rank != strides_rank)
    return support::err(EpError::invalid_view(fmt::format(
        "rank mismatch: shape has {} dims but strides has {}", dims_rank, strides_rank)));
  if (dtype == DataType::String)
    return support::err(EpError::invalid_view("String dtype has no fixed-width raw layout"));
  auto size = fixed_element_size(dtype);
  if (size && *size >= 2 && byte_offset % *size != 0)
    return support::err(EpError::invalid_view(fmt::format(
        "byte_offset {} is not a multiple of element size {}", byte_offset, *size)));
  return support::ok;
}

namespace detail {

void view_access_fault(int64_t first_byte, uint64_t size, uint64_t extent) {
  support::panic(fmt::format(
      "tensor view access out of bounds: {} bytes at byte {} of a {}-byte storage", size,
      first_byte, extent));
}

void view_type_fault(DataType dtype, size_t accessor_size) {
  support::panic(fmt::format("tensor view of {} accessed with a {}-byte element type",
                             ir::data_type_name(dtype), accessor_size));
}

}  // namespace detail
}  // namespace dovra::ep
