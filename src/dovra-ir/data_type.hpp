// Tensor element types and the sizes they occupy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::ir {

// Numbered as ONNX TensorProto.DataType.
enum class DataType : uint8_t {
  Undefined = 0,
  Float32 = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Float64 = 11,
  Uint32 = 12,
  Uint64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  BFloat16 = 16,
  Float8E4M3FN = 17,
  Float8E4M3FNUZ = 18,
  Float8E5M2 = 19,
  Float8E5M2FNUZ = 20,
  Uint4 = 21,
  Int4 = 22,
  Float4E2M1 = 23,
  Float8E8M0 = 24,
  Uint2 = 25,
  Int2 = 26,
};

inline constexpr int kMaxDataTypeCode = 26;

// The enumeration's own name ("Float16"), which messages print.
std::string_view data_type_name(DataType t);
// The type with this ONNX code, or empty for a code outside 0..26.
std::optional<DataType> data_type_from_code(int64_t code);
inline uint8_t data_type_code(DataType t) { return static_cast<uint8_t>(t); }

// Bytes that `count` elements occupy; internal fault "storage_bytes overflow"
// on 64-bit overflow and for Undefined.
uint64_t storage_bytes(DataType t, uint64_t count);
// Element count of dims times the element size; empty on overflow or Undefined.
std::optional<uint64_t> checked_storage_bytes(DataType t, std::span<const uint64_t> dims);
// Product of dims (1 for a scalar); empty on 64-bit overflow.
std::optional<uint64_t> checked_element_count(std::span<const uint64_t> dims);
// Product of dims; internal fault "tensor element count overflow" on overflow.
uint64_t element_count(std::span<const uint64_t> dims);

// Little-endian scalar decoders; the slice must be exactly the scalar's size.
uint32_t tensor_bytes_as_u32(std::span<const uint8_t> bytes);
uint64_t tensor_bytes_as_u64(std::span<const uint8_t> bytes);
float tensor_bytes_as_f32(std::span<const uint8_t> bytes);
double tensor_bytes_as_f64(std::span<const uint8_t> bytes);

void debug_write(std::string& out, DataType t);

}  // namespace dovra::ir
