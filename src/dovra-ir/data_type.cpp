#include "dovra-ir/data_type.hpp"

#include <array>
#include <bit>

#include <fmt/format.h>

#include "dovra-support/panic.hpp"

namespace dovra::ir {
namespace {

// Indexed by code; also the debug text that messages print.
constexpr std::array<std::string_view, kMaxDataTypeCode + 1> kNames = {
    "Undefined",  "Float32",    "Uint8",        "Int8",           "Uint16",     "Int16",
    "Int32",      "Int64",      "String",       "Bool",           "Float16",    "Float64",
    "Uint32",     "Uint64",     "Complex64",    "Complex128",     "BFloat16",   "Float8E4M3FN",
    "Float8E4M3FNUZ", "Float8E5M2", "Float8E5M2FNUZ", "Uint4",      "Int4",       "Float4E2M1",
    "Float8E8M0", "Uint2",      "Int2",
};

// How a type's elements map to bytes: `bytes` per element, or for the packed
// sub-byte types `per_byte` elements sharing one byte. String payloads live
// outside the data bytes, so String is sized at 0; Undefined has no size.
struct Packing {
  uint8_t bytes;
  uint8_t per_byte;  // 2 or 4 for packed types, else 0
  bool sized;
};

constexpr Packing packing(DataType t) {
  switch (t) {
    case DataType::Undefined: return {0, 0, false};
    case DataType::String: return {0, 0, true};
    case DataType::Uint8: case DataType::Int8: case DataType::Bool:
    case DataType::Float8E4M3FN: case DataType::Float8E4M3FNUZ: case DataType::Float8E5M2:
    case DataType::Float8E5M2FNUZ: case DataType::Float8E8M0:
      return {1, 0, true};
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      return {2, 0, true};
    case DataType::Float32: case DataType::Int32: case DataType::Uint32:
      return {4, 0, true};
    case DataType::Int64: case DataType::Uint64: case DataType::Float64: case DataType::Complex64:
      return {8, 0, true};
    case DataType::Complex128: return {16, 0, true};
    case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1: return {0, 2, true};
    case DataType::Uint2: case DataType::Int2: return {0, 4, true};
  }
  return {0, 0, false};
}

std::optional<uint64_t> bytes_for(DataType t, uint64_t count) {
  Packing p = packing(t);
  if (!p.sized) return std::nullopt;
  // Rounded up without forming count + per_byte - 1, which could wrap.
  if (p.per_byte != 0) return count / p.per_byte + (count % p.per_byte != 0);
  uint64_t out;
  if (__builtin_mul_overflow(count, uint64_t{p.bytes}, &out)) return std::nullopt;
  return out;
}

// Assembled byte by byte, so the result does not depend on host byte order.
template <class U>
U read_le(std::span<const uint8_t> bytes) {
  if (bytes.size() != sizeof(U))
    support::panic(fmt::format("scalar length mismatch: expected {} bytes, got {}", sizeof(U),
                               bytes.size()));
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(bytes[i]) << (8 * i);
  return v;
}

}  // namespace

std::string_view data_type_name(DataType t) {
  auto code = static_cast<size_t>(t);
  return code < kNames.size() ? kNames[code] : std::string_view("Undefined");
}

std::optional<DataType> data_type_from_code(int64_t code) {
  if (code < 0 || code > kMaxDataTypeCode) return std::nullopt;
  return static_cast<DataType>(code);
}

uint64_t storage_bytes(DataType t, uint64_t count) {
  std::optional<uint64_t> bytes = bytes_for(t, count);
  if (!bytes) support::panic("storage_bytes overflow");
  return *bytes;
}

std::optional<uint64_t> checked_element_count(std::span<const uint64_t> dims) {
  uint64_t count = 1;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
  return count;
}

std::optional<uint64_t> checked_storage_bytes(DataType t, std::span<const uint64_t> dims) {
  std::optional<uint64_t> count = checked_element_count(dims);
  if (!count) return std::nullopt;
  return bytes_for(t, *count);
}

uint64_t element_count(std::span<const uint64_t> dims) {
  std::optional<uint64_t> count = checked_element_count(dims);
  if (!count) support::panic("tensor element count overflow");
  return *count;
}

uint32_t tensor_bytes_as_u32(std::span<const uint8_t> bytes) { return read_le<uint32_t>(bytes); }
uint64_t tensor_bytes_as_u64(std::span<const uint8_t> bytes) { return read_le<uint64_t>(bytes); }
float tensor_bytes_as_f32(std::span<const uint8_t> bytes) {
  return std::bit_cast<float>(read_le<uint32_t>(bytes));
}
double tensor_bytes_as_f64(std::span<const uint8_t> bytes) {
  return std::bit_cast<double>(read_le<uint64_t>(bytes));
}

void debug_write(std::string& out, DataType t) { out += data_type_name(t); }

}  // namespace dovra::ir
