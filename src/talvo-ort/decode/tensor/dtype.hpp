// OrtDType: the element type of every tensor that crosses the ONNX Runtime
// boundary, with its size, its ONNX Runtime element number and the name
// messages print.
//
// ONNX Runtime's element numbering follows ONNX's up to 23 only; this table
// speaks ONNX Runtime's (`OnnxElementType`) and never converts by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "talvo-ort/session/api.hpp"

namespace talvo::ort {

enum class OrtDType : uint8_t {
  Float32,
  Float16,
  BFloat16,
  Float8E4M3,
  Float8E5M2,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Bool,
};

// The type of an ONNX Runtime element number; other numbers are refused
// with "unsupported ONNX tensor element data type: {}".
OrtResult<OrtDType> dtype_from_onnx(OnnxElementType element_type);
OnnxElementType dtype_onnx_type(OrtDType dtype);
size_t dtype_element_size(OrtDType dtype);
std::string_view dtype_name(OrtDType dtype);

}  // namespace talvo::ort
