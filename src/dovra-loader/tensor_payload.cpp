#include "dovra-loader/tensor_payload.hpp"

#include <bit>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "dovra-loader/lossy_utf8.hpp"
#include "dovra-support/text.hpp"

namespace dovra::loader {
namespace {

using ir::DataType;
using onnx_std::TensorProto;

std::string tensor_label(const TensorProto& proto) {
  return proto.name.empty() ? std::string("<unnamed tensor>") : proto.name;
}

// Appends each value's low `Width` bytes in little-endian order: ONNX keeps
// narrow types widened in int32/uint64 fields, and the graph wants them packed.
template <class Width, class Source>
std::vector<uint8_t> serialize_le(const std::vector<Source>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(Width));
  uint8_t* p = out.data();
  for (Source v : values) {
    Width w;
    if constexpr (std::is_floating_point_v<Source>) {
      w = v;
    } else {
      w = static_cast<Width>(v);
    }
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &w, sizeof w);
    } else {
      using Bits = std::conditional_t<sizeof(Width) == 8, uint64_t,
                   std::conditional_t<sizeof(Width) == 4, uint32_t,
                   std::conditional_t<sizeof(Width) == 2, uint16_t, uint8_t>>>;
      auto bits = std::bit_cast<Bits>(w);
      for (size_t i = 0; i < sizeof w; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    p += sizeof w;
  }
  return out;
}

// The payload of a numeric tensor that has no raw_data, from the typed field
// ONNX assigns to its element type.
std::vector<uint8_t> typed_field_bytes(const TensorProto& proto, DataType dtype) {
  switch (dtype) {
    case DataType::Float32:
    case DataType::Complex64:
      return serialize_le<float>(proto.float_data);
    case DataType::Float64:
    case DataType::Complex128:
      return serialize_le<double>(proto.double_data);
    case DataType::Int32:
      return serialize_le<int32_t>(proto.int32_data);
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Float16:
    case DataType::BFloat16:
      return serialize_le<uint16_t>(proto.int32_data);
    case DataType::Int64:
      return serialize_le<int64_t>(proto.int64_data);
    case DataType::Uint32:
      return serialize_le<uint32_t>(proto.uint64_data);
    case DataType::Uint64:
      return serialize_le<uint64_t>(proto.uint64_data);
    default:
      // One byte per element: the 8-bit types, and the sub-byte types, whose
      // int32 elements already hold the packed bytes.
      return serialize_le<uint8_t>(proto.int32_data);
  }
}

// Kernels index payloads by the dims; one of another length would have them
// read past the buffer or silently ignore data.
support::Result<void, LoadError> check_payload_size(const TensorProto& proto, DataType dtype,
                                                    const std::vector<uint64_t>& dims,
                                                    uint64_t have) {
  auto need = ir::checked_storage_bytes(dtype, dims);
  if (!need)
    return support::err(LoadError::GraphBuild{
        fmt::format("tensor {} geometry overflows for shape {} and dtype {}", tensor_label(proto),
                    support::display_list(dims), support::debug_string(dtype))});
  if (have == *need) return support::ok;
  if (proto.data_location == TensorProto::EXTERNAL && have == 0)
    return support::err(LoadError::GraphBuild{fmt::format(
        "tensor {} keeps its data in an external file, which only initializers may do",
        tensor_label(proto))});
  return support::err(LoadError::GraphBuild{
      fmt::format("tensor {} payload holds {} bytes, but shape {} and dtype {} need {} bytes",
                  tensor_label(proto), have, support::display_list(dims),
                  support::debug_string(dtype), *need)});
}

support::Result<void, LoadError> check_string_count(const TensorProto& proto,
                                                    const std::vector<uint64_t>& dims) {
  auto need = ir::checked_element_count(dims);
  if (need && *need == proto.string_data.size()) return support::ok;
  return support::err(LoadError::GraphBuild{
      fmt::format("tensor {} holds {} strings, but shape {} needs {}", tensor_label(proto),
                  proto.string_data.size(), support::display_list(dims),
                  need ? fmt::to_string(*need) : std::string("more than 2^64"))});
}

}  // namespace

support::Result<ir::TensorData, LoadError> tensor_data_from_proto(const TensorProto& proto,
                                                                  DataType dtype,
                                                                  std::vector<uint64_t> dims) {
  if (dtype == DataType::Undefined)
    return support::err(LoadError::UnsupportedDataType{0, fmt::format("tensor {}", proto.name)});
  ir::TensorData out;
  if (!proto.name.empty()) out.name = proto.name;
  out.dtype = dtype;
  if (dtype == DataType::String) {
    DOVRA_TRY(check_string_count(proto, dims));
    out.strings.reserve(proto.string_data.size());
    for (const auto& s : proto.string_data) out.strings.push_back(lossy_utf8(s.as_string_view()));
  } else if (!proto.raw_data.empty()) {
    DOVRA_TRY(check_payload_size(proto, dtype, dims, proto.raw_data.size()));
    out.data = proto.raw_data;  // shares the buffer: a view of the model stays a view
  } else {
    std::vector<uint8_t> bytes = typed_field_bytes(proto, dtype);
    DOVRA_TRY(check_payload_size(proto, dtype, dims, bytes.size()));
    out.data = support::Bytes(std::move(bytes));
  }
  out.dims = std::move(dims);
  return out;
}

}  // namespace dovra::loader
