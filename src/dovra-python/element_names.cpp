#include "dovra-python/element_names.hpp"

#include <array>

namespace dovra::python {
namespace {

struct Names {
  const char* numpy;  // null: numpy has none
  const char* onnx;
};

// Indexed by the ONNX data-type code.
constexpr std::array<Names, ir::kMaxDataTypeCode + 1> kNames{{
    {nullptr, "undefined"},   {"float32", "float"},      {"uint8", "uint8"},
    {"int8", "int8"},         {"uint16", "uint16"},      {"int16", "int16"},
    {"int32", "int32"},       {"int64", "int64"},        {nullptr, "string"},
    {"bool", "bool"},         {"float16", "float16"},    {"float64", "double"},
    {"uint32", "uint32"},     {"uint64", "uint64"},      {nullptr, "complex64"},
    {nullptr, "complex128"},  {"bfloat16", "bfloat16"},  {nullptr, "float8e4m3fn"},
    {nullptr, "float8e4m3fnuz"}, {nullptr, "float8e5m2"}, {nullptr, "float8e5m2fnuz"},
    {nullptr, "uint4"},       {nullptr, "int4"},         {nullptr, "float4e2m1"},
    {nullptr, "float8e8m0"},  {nullptr, "uint2"},        {nullptr, "int2"},
}};

const Names& names_of(ir::DataType t) { return kNames[ir::data_type_code(t)]; }

}  // namespace

const char* numpy_name(ir::DataType t) { return names_of(t).numpy; }

std::optional<ir::DataType> type_from_numpy_name(std::string_view name) {
  for (size_t code = 0; code < kNames.size(); ++code)
    if (kNames[code].numpy != nullptr && name == kNames[code].numpy)
      return static_cast<ir::DataType>(code);
  return std::nullopt;
}

std::string_view onnx_type_name(ir::DataType t) { return names_of(t).onnx; }

std::string dtype_display_name(ir::DataType t) {
  const char* n = numpy_name(t);
  return n != nullptr ? std::string(n) : std::string(ir::data_type_name(t));
}

}  // namespace dovra::python
