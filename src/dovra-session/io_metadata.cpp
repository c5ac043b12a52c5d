#include "dovra-session/io_metadata.hpp"

#include "dovra-loader/decode_model_proto.hpp"

namespace dovra::session {

std::vector<ir::ValueId> fed_inputs(const ir::Graph& graph) {
  std::vector<ir::ValueId> out;
  for (ir::ValueId v : graph.inputs)
    if (!graph.initializers.contains(v)) out.push_back(v);
  return out;
}

std::string_view onnx_type_name(ir::DataType t) {
  static constexpr std::string_view kNames[] = {
      "undefined",    "float",          "uint8",      "int8",           "uint16",     "int16",
      "int32",        "int64",          "string",     "bool",           "float16",    "double",
      "uint32",       "uint64",         "complex64",  "complex128",     "bfloat16",   "float8e4m3fn",
      "float8e4m3fnuz", "float8e5m2",   "float8e5m2fnuz", "uint4",      "int4",       "float4e2m1",
      "float8e8m0",   "uint2",          "int2"};
  auto code = static_cast<size_t>(t);
  return code < std::size(kNames) ? kNames[code] : std::string_view("undefined");
}

std::optional<std::string> symbol_declared_name(const ir::Graph& graph, ir::SymbolId symbol) {
  auto it = graph.symbol_constraints.find(symbol);
  if (it == graph.symbol_constraints.end()) return std::nullopt;
  return it->second.name;
}

std::vector<IoMeta> io_meta_from_values(const ir::Graph& graph, const std::vector<ir::ValueId>& values) {
  std::vector<IoMeta> out;
  out.reserve(values.size());
  for (ir::ValueId id : values) {
    const ir::Value& value = graph.value(id);
    IoMeta meta;
    meta.name = value.name.value_or("");
    meta.shape = value.shape;
    meta.element_type = value.dtype;
    meta.dim_params.reserve(value.shape.size());
    for (const ir::Dim& d : value.shape)
      meta.dim_params.push_back(d.symbol() ? symbol_declared_name(graph, *d.symbol()) : std::nullopt);
    out.push_back(std::move(meta));
  }
  return out;
}

SessionResult<ModelMetadataRecord> read_model_metadata(const support::Bytes& bytes) {
  onnx_std::ModelProto model = DOVRA_TRY(loader::decode_model_proto(bytes));
  ModelMetadataRecord record;
  record.producer_name = std::move(model.producer_name);
  record.producer_version = std::move(model.producer_version);
  record.domain = std::move(model.domain);
  if (!model.doc_string.empty()) record.description = std::move(model.doc_string);
  if (model.graph) record.graph_name = model.graph->name;
  record.model_version = model.model_version;
  record.ir_version = model.ir_version;
  record.metadata_props.reserve(model.metadata_props.size());
  for (auto& prop : model.metadata_props) record.metadata_props.emplace_back(std::move(prop.key), std::move(prop.value));
  return record;
}

}  // namespace dovra::session
