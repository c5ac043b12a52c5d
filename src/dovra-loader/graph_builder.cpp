#include "dovra-loader/graph_builder.hpp"
#include "dovra-loader/proto_tensor.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "dovra-loader/attribute_convert.hpp"
#include "dovra-loader/external_data.hpp"
#include "dovra-loader/function_table.hpp"
#include "dovra-loader/inline_functions.hpp"
#include "dovra-loader/sparse_initializer.hpp"
#include "dovra-loader/tensor_payload.hpp"

namespace dovra::loader {

using ir::DataType;
using ir::Dim;
using ir::Graph;
using ir::ValueId;
using onnx_std::GraphProto;
using onnx_std::TensorProto;
using onnx_std::TypeProto;
using support::err;
using support::ok;
using support::Result;

namespace {

std::vector<Dim> static_dims(const std::vector<uint64_t>& dims) {
  std::vector<Dim> out;
  out.reserve(dims.size());
  for (uint64_t d : dims) out.push_back(Dim::fixed(d));
  return out;
}

ValueId add_named_value(Graph& graph, NameTable& names, const std::string& name, DataType dtype,
                        std::vector<Dim> dims) {
  ValueId id = graph.add_value(dtype, std::move(dims));
  graph.value_mut(id).name = name;
  names.insert_or_assign(name, id);
  return id;
}

Result<void, LoadError> add_initializers(Graph& graph, NameTable& names, const GraphProto& proto, bool top_level) {
  for (const TensorProto& init : proto.initializer) {
    if (init.name.empty()) continue;
    std::optional<DataType> dtype = model_element_type(init.data_type);
    if (!dtype) {
      return err(LoadError::UnsupportedDataType{init.data_type, fmt::format("initializer '{}'", init.name)});
    }
    std::vector<uint64_t> dims = clamped_dims(init.dims);
    ValueId id = add_named_value(graph, names, init.name, *dtype, static_dims(dims));
    if (top_level) continue;  // the external-weights step attaches main-graph payloads
    if (init.data_location == TensorProto::EXTERNAL) {
      // Mend: a window with the location as written; the weights step
      // resolves and maps it.
      graph.set_initializer(id, ir::InitializerData{DOVRA_TRY(external_initializer_from_proto(init, *dtype, dims))});
    } else {
      graph.set_initializer(id, ir::InitializerData{DOVRA_TRY(tensor_data_from_proto(init, *dtype, dims))});
    }
  }
  return ok;
}

// Sparse initializers become dense Inline initializers in every graph.
Result<void, LoadError> add_sparse_initializers(Graph& graph, NameTable& names, const GraphProto& proto) {
  for (size_t i = 0; i < proto.sparse_initializer.size(); ++i) {
    const onnx_std::SparseTensorProto& sparse = proto.sparse_initializer[i];
    if (sparse.values) {
      const std::string& name = sparse.values->name;
      if (name.empty()) continue;  // like an initializer without a name
      if (names.contains(name)) {
        return err(LoadError::GraphBuild{
            fmt::format("sparse initializer '{}' repeats the name of another initializer of its graph", name)});
      }
    }
    ir::TensorData dense = DOVRA_TRY(densify_sparse_initializer(sparse, i));
    ValueId id = add_named_value(graph, names, sparse.values->name, dense.dtype, static_dims(dense.dims));
    graph.set_initializer(id, ir::InitializerData{std::move(dense)});
  }
  return ok;
}

// A graph input, value info or graph output declared under a new name.
Result<std::optional<ValueId>, LoadError> add_declared(Graph& graph, NameTable& names,
                                                       const onnx_std::ValueInfoProto& info) {
  if (info.name.empty() || names.contains(info.name)) return std::optional<ValueId>();
  ConvertedValueInfo converted = DOVRA_TRY(convert_value_info(graph, info));
  ValueId id = add_named_value(graph, names, info.name, converted.dtype, std::move(converted.dims));
  if (!converted.type_known) graph.mark_dtype_unknown(id);
  if (!converted.shape_known) graph.mark_shape_unknown(id);
  return std::optional<ValueId>(id);
}

// Every Graph and Graphs attribute of the node is also kept in `subgraphs`.
void copy_subgraphs(Graph& graph, ir::NodeId id) {
  for (const auto& [name, value] : graph.node(id).attributes) {
    if (const Graph* body = value.as_graph()) {
      graph.subgraphs.insert_or_assign(ir::SubgraphKey{id, name}, *body);
    } else if (const auto* list = std::get_if<std::vector<Graph>>(&value.v)) {
      for (size_t k = 0; k < list->size(); ++k) {
        graph.subgraphs.insert_or_assign(ir::SubgraphKey{id, fmt::format("{}[{}]", name, k)}, (*list)[k]);
      }
    }
  }
}

Result<void, LoadError> add_node(Graph& graph, NameTable& names, const onnx_std::NodeProto& proto, size_t position,
                                 const InlinedVersions* versions) {
  ir::Node node;
  node.inputs.reserve(proto.input.size());
  for (const std::string& name : proto.input) {
    node.inputs.push_back(name.empty() ? std::nullopt
                                       : std::optional<ValueId>(GraphBuilder::value_by_name(graph, names, name)));
  }
  node.outputs.reserve(proto.output.size());
  for (const std::string& name : proto.output) {
    node.outputs.push_back(name.empty() ? graph.add_value(DataType::Float32, {})
                                        : GraphBuilder::value_by_name(graph, names, name));
  }
  node.op_type = proto.op_type;
  node.name = proto.name;
  node.domain = fold_domain(proto.domain);
  if (!proto.doc_string.empty()) node.doc_string = proto.doc_string;
  if (versions != nullptr) node.version = versions->node_version(position);
  for (size_t a = 0; a < proto.attribute.size(); ++a) {
    ConvertedAttribute converted =
        DOVRA_TRY(convert_attribute(graph, proto.attribute[a], AttributeSite{versions, position, a}));
    if (converted) node.attributes.insert_or_assign(std::move(converted->first), std::move(converted->second));
  }
  ir::NodeId id = graph.add_node(std::move(node));
  copy_subgraphs(graph, id);
  return ok;
}

}  // namespace

Result<NameTable, LoadError> GraphBuilder::build(Graph& graph, const GraphProto& proto, bool top_level,
                                                 const InlinedVersions* versions) {
  NameTable names;
  DOVRA_TRY(add_initializers(graph, names, proto, top_level));
  DOVRA_TRY(add_sparse_initializers(graph, names, proto));
  for (const auto& info : proto.input) {
    std::optional<ValueId> id = DOVRA_TRY(add_declared(graph, names, info));
    if (id) graph.add_input(*id);
  }
  for (const auto& info : proto.value_info) DOVRA_TRY(add_declared(graph, names, info));
  for (const auto& info : proto.output) DOVRA_TRY(add_declared(graph, names, info));
  for (size_t i = 0; i < proto.node.size(); ++i) DOVRA_TRY(add_node(graph, names, proto.node[i], i, versions));
  for (const auto& info : proto.output) {
    if (info.name.empty()) continue;
    if (auto it = names.find(info.name); it != names.end()) graph.add_output(it->second);
  }
  return names;
}

ValueId GraphBuilder::value_by_name(Graph& graph, NameTable& names, const std::string& name) {
  if (auto it = names.find(name); it != names.end()) return it->second;
  ValueId id = add_named_value(graph, names, name, DataType::Float32, {});
  graph.mark_dtype_unknown(id);
  graph.mark_shape_unknown(id);
  return id;
}

Result<Graph, LoadError> build_subgraph(const GraphProto& proto, const InlinedVersions* versions) {
  Graph graph;
  DOVRA_TRY(GraphBuilder::build(graph, proto, false, versions));
  return graph;
}

Result<ConvertedValueInfo, LoadError> convert_value_info(Graph& graph, const onnx_std::ValueInfoProto& info) {
  ConvertedValueInfo out;
  if (!info.type) return out;
  int32_t elem_type = 0;
  const onnx_std::Boxed<onnx_std::TensorShapeProto>* shape = nullptr;
  if (const auto* t = std::get_if<TypeProto::Tensor>(&info.type->value)) {
    elem_type = t->elem_type;
    shape = &t->shape;
  } else if (const auto* s = std::get_if<TypeProto::SparseTensor>(&info.type->value)) {
    elem_type = s->elem_type;
    shape = &s->shape;
  } else {
    return out;  // no tensor type: an unknown Float32
  }
  std::optional<DataType> dtype = model_element_type(elem_type);
  if (!dtype) return err(LoadError::UnsupportedDataType{elem_type, fmt::format("value-info '{}'", info.name)});
  out.dtype = *dtype;
  out.type_known = true;
  if (*shape) {
    out.dims = convert_dims(graph, (*shape)->dim);
    out.shape_known = true;
  }
  return out;
}

std::vector<Dim> convert_dims(Graph& graph, const std::vector<onnx_std::TensorShapeProto::Dimension>& dims) {
  std::vector<Dim> out;
  out.reserve(dims.size());
  for (const auto& d : dims) {
    if (const int64_t* v = std::get_if<int64_t>(&d.value); v != nullptr && *v >= 0) {
      out.push_back(Dim::fixed(static_cast<uint64_t>(*v)));
    } else if (const std::string* p = std::get_if<std::string>(&d.value);
               p != nullptr && !p->empty() && *p != "?") {
      out.push_back(Dim::symbolic(graph.intern_symbol(*p)));
    } else {
      // Exporters write "?" (or nothing) for "unknown": each such dimension
      // is its own unknown and binds nothing across values.
      out.push_back(Dim::symbolic(graph.new_symbol(std::nullopt)));
    }
  }
  return out;
}

Result<BuiltModelGraph, LoadError> build_graph_from_model(const onnx_std::ModelProto& model,
                                                          const InlineKeepPredicate* keep) {
  ModelFunctionTable functions = DOVRA_TRY(build_model_function_table(model.functions));
  InlinedModel inlined = DOVRA_TRY(inline_model_functions(model, keep));
  const onnx_std::ModelProto& source = inlined.model(model);
  BuiltModelGraph out;
  out.graph.model_functions = std::move(functions.functions);
  out.graph.ambiguous_model_functions = std::move(functions.ambiguous);
  for (const auto& entry : source.opset_import) {
    if (entry.version <= 0) continue;
    out.graph.opset_imports.insert_or_assign(fold_domain(entry.domain), static_cast<uint64_t>(entry.version));
  }
  if (!source.graph) return err(LoadError::GraphBuild{"ModelProto has no graph"});
  out.names = DOVRA_TRY(GraphBuilder::build(out.graph, *source.graph, true, &inlined.versions));
  return out;
}

}  // namespace dovra::loader
