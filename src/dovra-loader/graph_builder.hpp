// Graph building from the model proto: the main graph, the
// graphs held in node attributes and the bodies of model-local functions.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-loader/inlined_versions.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-loader/opset_merge.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// Value name to value, for one graph being built.
using NameTable = std::unordered_map<std::string, ir::ValueId>;

// The result of build_graph_from_model: the main graph and its name table,
// which the external-weights step uses to find each initializer's value.
struct BuiltModelGraph {
  ir::Graph graph;
  NameTable names;
};

// The function table, inlining (with the optional keep predicate; null or an
// empty function means none), the opset imports of the inlined model and the
// main graph.
support::Result<BuiltModelGraph, LoadError> build_graph_from_model(const onnx_std::ModelProto& model,
                                                                   const InlineKeepPredicate* keep = nullptr);

class GraphBuilder {
 public:
  // Fills the empty `graph` from `proto`. The main graph (`top_level`) reads
  // no initializer payload: the external-weights step attaches those. Other
  // graphs convert their inline initializers here and keep their EXTERNAL
  // ones as ExternalInitializer windows whose path is the location as the
  // model writes it, so nested weights get their data like the main graph's.
  // Sparse initializers of every graph become dense Inline initializers.
  // `versions` gives the own opset versions of inlined nodes; null when there
  // are none.
  static support::Result<NameTable, LoadError> build(ir::Graph& graph, const onnx_std::GraphProto& proto,
                                                     bool top_level, const InlinedVersions* versions = nullptr);

  // The value of `name`, or a new placeholder (Float32, no dims, type and
  // shape unknown) entered into the table.
  static ir::ValueId value_by_name(ir::Graph& graph, NameTable& names, const std::string& name);
};

// A graph held in an attribute or a function body: its own graph, name table
// and symbols, no opset imports.
support::Result<ir::Graph, LoadError> build_subgraph(const onnx_std::GraphProto& proto,
                                                     const InlinedVersions* versions = nullptr);

struct ConvertedValueInfo {
  ir::DataType dtype = ir::DataType::Float32;
  std::vector<ir::Dim> dims;
  bool type_known = false;
  bool shape_known = false;
};

// A tensor or sparse-tensor type gives its element type (1..26, else
// UnsupportedDataType "value-info '{}'") and, when a shape is given, its
// dims; anything else is an unknown Float32 without dims.
support::Result<ConvertedValueInfo, LoadError> convert_value_info(ir::Graph& graph,
                                                                  const onnx_std::ValueInfoProto& info);

// One Dim per dimension: dim_value >= 0 is static, a non-empty dim_param the
// graph's symbol of that name, anything else a fresh anonymous symbol.
std::vector<ir::Dim> convert_dims(ir::Graph& graph, const std::vector<onnx_std::TensorShapeProto::Dimension>& dims);

}  // namespace dovra::loader
