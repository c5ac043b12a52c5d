#include "dovra-memory/value_sizes.hpp"

#include <fmt/format.h>

namespace dovra::memory {
namespace {

using ir::DataType;

std::string value_label(ir::ValueId value) { return fmt::format("value#{}", value.value); }
std::string scan_input_label(uint64_t index) { return fmt::format("Scan input {}", index); }
std::string scan_output_label(uint64_t index) { return fmt::format("Scan output {} element", index); }

ShapeOverflow overflow(std::string label, std::span<const uint64_t> dims) {
  return ShapeOverflow{std::move(label), std::vector<uint64_t>(dims.begin(), dims.end())};
}

// The label is built only on failure: sizing is on the run's hot path.
template <class Label>
SizeResult<uint64_t> count_or(std::span<const uint64_t> dims, Label&& label) {
  if (auto count = ir::checked_element_count(dims)) return *count;
  return support::err(overflow(label(), dims));
}

template <class Label>
SizeResult<uint64_t> bytes_or(DataType dtype, uint64_t count, std::span<const uint64_t> dims,
                              Label&& label) {
  if (auto bytes = element_bytes(dtype, count)) return *bytes;
  return support::err(overflow(label(), dims));
}

}  // namespace

std::optional<uint64_t> element_bytes(DataType dtype, uint64_t count) {
  uint64_t size = 1;
  switch (dtype) {
    case DataType::Undefined: return std::nullopt;
    case DataType::String: return 0;
    case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1:
      return count / 2 + count % 2;
    case DataType::Uint2: case DataType::Int2: return count / 4 + (count % 4 != 0);
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      size = 2;
      break;
    case DataType::Float32: case DataType::Int32: case DataType::Uint32: size = 4; break;
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64:
      size = 8;
      break;
    case DataType::Complex128: size = 16; break;
    default: size = 1; break;  // the byte-wide types
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return std::nullopt;
  return bytes;
}

SizeResult<uint64_t> value_element_count_checked(std::span<const uint64_t> dims, ir::ValueId value) {
  return count_or(dims, [&] { return value_label(value); });
}

SizeResult<uint64_t> scan_input_element_count_checked(std::span<const uint64_t> dims,
                                                      uint64_t scan_input) {
  return count_or(dims, [&] { return scan_input_label(scan_input); });
}

SizeResult<uint64_t> scan_output_element_count_checked(std::span<const uint64_t> dims,
                                                       uint64_t scan_output) {
  return count_or(dims, [&] { return scan_output_label(scan_output); });
}

SizeResult<uint64_t> value_storage_bytes_checked(DataType dtype, uint64_t count, ir::ValueId value,
                                                 std::span<const uint64_t> dims) {
  return bytes_or(dtype, count, dims, [&] { return value_label(value); });
}

SizeResult<uint64_t> value_storage_bytes_named(DataType dtype, uint64_t count,
                                               const ir::Graph& graph, ir::ValueId value,
                                               std::span<const uint64_t> dims) {
  return bytes_or(dtype, count, dims, [&] {
    const ir::Value* v = graph.try_value(value);
    return v != nullptr && v->name ? *v->name : value_label(value);
  });
}

SizeResult<uint64_t> scan_input_storage_bytes_checked(DataType dtype, uint64_t count,
                                                      uint64_t scan_input,
                                                      std::span<const uint64_t> dims) {
  return bytes_or(dtype, count, dims, [&] { return scan_input_label(scan_input); });
}

SizeResult<uint64_t> scan_output_storage_bytes_checked(DataType dtype, uint64_t count,
                                                       uint64_t scan_output,
                                                       std::span<const uint64_t> dims) {
  return bytes_or(dtype, count, dims, [&] { return scan_output_label(scan_output); });
}

}  // namespace dovra::memory
