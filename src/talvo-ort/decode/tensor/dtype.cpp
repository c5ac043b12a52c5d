#include "talvo-ort/decode/tensor/dtype.hpp"

#include <fmt/format.h>

namespace talvo::ort {

namespace {

struct DTypeRow {
  OrtDType dtype;
  std::string_view name;
  size_t size;
  OnnxElementType onnx;
};

// In variant order, so a variant's number indexes its row.
constexpr DTypeRow kRows[] = {
    {OrtDType::Float32, "Float32", 4, 1},    {OrtDType::Float16, "Float16", 2, 10},
    {OrtDType::BFloat16, "BFloat16", 2, 16}, {OrtDType::Float8E4M3, "Float8E4M3", 1, 17},
    {OrtDType::Float8E5M2, "Float8E5M2", 1, 19}, {OrtDType::Int8, "Int8", 1, 3},
    {OrtDType::Int16, "Int16", 2, 5},        {OrtDType::Int32, "Int32", 4, 6},
    {OrtDType::Int64, "Int64", 8, 7},        {OrtDType::Uint8, "Uint8", 1, 2},
    {OrtDType::Uint16, "Uint16", 2, 4},      {OrtDType::Uint32, "Uint32", 4, 12},
    {OrtDType::Uint64, "Uint64", 8, 13},     {OrtDType::Bool, "Bool", 1, 9},
};

const DTypeRow& row(OrtDType dtype) { return kRows[static_cast<size_t>(dtype)]; }

}  // namespace

OrtResult<OrtDType> dtype_from_onnx(OnnxElementType element_type) {
  for (const DTypeRow& r : kRows)
    if (r.onnx == element_type) return r.dtype;
  return err(OrtError::invalid_argument(fmt::format("unsupported ONNX tensor element data type: {}", element_type)));
}

OnnxElementType dtype_onnx_type(OrtDType dtype) { return row(dtype).onnx; }
size_t dtype_element_size(OrtDType dtype) { return row(dtype).size; }
std::string_view dtype_name(OrtDType dtype) { return row(dtype).name; }

}  // namespace talvo::ort
