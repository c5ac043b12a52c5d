// Names of element types at the Python boundary: numpy names, ONNX type
// names ("tensor(float)") and the display names of value texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dovra-ir/data_type.hpp"

namespace dovra::python {

// Null when numpy has no name for the type.
const char* numpy_name(ir::DataType t);
// The type with this numpy dtype name (exact, case-sensitive).
std::optional<ir::DataType> type_from_numpy_name(std::string_view name);
// "float", "double", "bfloat16", "string", ...
std::string_view onnx_type_name(ir::DataType t);
// The numpy name, else the type's own name ("String", "Float8E4M3FN").
std::string dtype_display_name(ir::DataType t);

}  // namespace dovra::python
