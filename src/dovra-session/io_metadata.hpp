// What a session tells its callers about the model: one record per graph
// input and output, and the model-level facts of the ModelProto.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-session/session_error.hpp"
#include "dovra-support/bytes.hpp"

namespace dovra::session {

// One graph input or output as the session records it.
struct IoMeta {
  std::string name;
  std::vector<ir::Dim> shape;  // static size or symbol id per dimension
  ir::DataType element_type = ir::DataType::Undefined;
  // Per dimension, the symbolic name the model declared (its dim_param),
  // which is what onnxruntime reports for that dimension; absent for a
  // static dimension and for one the model left unnamed (onnxruntime: None).
  std::vector<std::optional<std::string>> dim_params;

  friend bool operator==(const IoMeta&, const IoMeta&) = default;
};

// The model-level facts of a ModelProto; the rest of the message is not kept.
struct ModelMetadataRecord {
  std::string producer_name;
  std::string producer_version;
  std::string domain;
  std::optional<std::string> description;  // absent when the doc string is empty
  std::string graph_name;                  // empty when the model has no graph
  int64_t model_version = 0;
  int64_t ir_version = 0;
  // In the order of the model file; a key may repeat.
  std::vector<std::pair<std::string, std::string>> metadata_props;

  friend bool operator==(const ModelMetadataRecord&, const ModelMetadataRecord&) = default;
};

// The graph inputs a run must feed: those without an initializer (an input
// with one has a default, as onnxruntime treats it).
std::vector<ir::ValueId> fed_inputs(const ir::Graph& graph);

// The ONNX type name of an element type as callers see it in "tensor({})":
// "float", "double", "int64", "bfloat16", ...
std::string_view onnx_type_name(ir::DataType t);

// The name the graph's symbol table holds for the symbol, if any (a
// dimension's dim_param).
std::optional<std::string> symbol_declared_name(const ir::Graph& graph, ir::SymbolId symbol);

// The IoMeta of each listed value, in the order given.
std::vector<IoMeta> io_meta_from_values(const ir::Graph& graph, const std::vector<ir::ValueId>& values);

// Decodes `bytes` as a binary ModelProto and keeps its model-level facts.
SessionResult<ModelMetadataRecord> read_model_metadata(const support::Bytes& bytes);

}  // namespace dovra::session
