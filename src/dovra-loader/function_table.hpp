// The model-local function table: every FunctionProto of the
// model as a ModelFunction record on the main graph, keyed by (folded domain,
// name); keys defined more than once are ambiguous and have no record.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

struct ModelFunctionTable {
  std::map<ir::FunctionKey, ir::ModelFunction> functions;
  std::set<ir::FunctionKey> ambiguous;
};

// Builds the records in file order; a body that fails to build ends the step
// with its error. `overload` is not part of the key.
support::Result<ModelFunctionTable, LoadError> build_model_function_table(
    const std::vector<onnx_std::FunctionProto>& functions);

// The function's body as a ModelFunction record (body graph, imports,
// sorted attribute names, whether the body refers to caller attributes).
support::Result<ir::ModelFunction, LoadError> build_model_function(const onnx_std::FunctionProto& function);

}  // namespace dovra::loader
