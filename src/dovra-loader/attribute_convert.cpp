#include "dovra-loader/attribute_convert.hpp"
#include "dovra-loader/proto_tensor.hpp"

#include <fmt/format.h>

#include "dovra-loader/graph_builder.hpp"
#include "dovra-loader/tensor_payload.hpp"

namespace dovra::loader {

using ir::AttributeValue;
using onnx_std::AttributeProto;
using onnx_std::TypeProto;
using support::err;
using support::Result;

namespace {

template <size_t I, class... Args>
AttributeValue attribute_value(Args&&... args) {
  return AttributeValue{decltype(AttributeValue::v)(std::in_place_index<I>, std::forward<Args>(args)...)};
}

template <size_t I, class... Args>
ConvertedAttribute named(const AttributeProto& attr, Args&&... args) {
  return std::pair(attr.name, attribute_value<I>(std::forward<Args>(args)...));
}

std::vector<std::string> byte_strings(const std::vector<support::Bytes>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& b : list) out.emplace_back(b.as_string_view());
  return out;
}

ir::ValueType float_tensor_type() { return ir::ValueType{ir::TensorType{ir::DataType::Float32, {}}}; }

Result<std::vector<ir::TensorData>, LoadError> convert_tensors(const std::vector<onnx_std::TensorProto>& list) {
  std::vector<ir::TensorData> out;
  out.reserve(list.size());
  for (const auto& t : list) out.push_back(DOVRA_TRY(convert_attribute_tensor(t)));
  return out;
}

Result<std::vector<ir::Graph>, LoadError> convert_graphs(const std::vector<onnx_std::GraphProto>& list,
                                                         const AttributeSite& site) {
  std::vector<ir::Graph> out;
  out.reserve(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    out.push_back(DOVRA_TRY(build_subgraph(list[k], site.graph(static_cast<int64_t>(k)))));
  }
  return out;
}

Result<ConvertedAttribute, LoadError> convert_graph(const AttributeProto& attr, const AttributeSite& site) {
  ir::Graph graph = DOVRA_TRY(build_subgraph(*attr.g, site.graph(-1)));
  return named<AttributeValue::GraphValue>(attr, support::Box<ir::Graph>(std::move(graph)));
}

// Attributes whose type is 0 or unknown: recognised by the fields that are set.
Result<ConvertedAttribute, LoadError> convert_untyped(const AttributeProto& attr, const AttributeSite& site) {
  if (attr.g) return convert_graph(attr, site);
  if (!attr.graphs.empty()) return named<AttributeValue::Graphs>(attr, DOVRA_TRY(convert_graphs(attr.graphs, site)));
  if (attr.t) return named<AttributeValue::Tensor>(attr, DOVRA_TRY(convert_attribute_tensor(*attr.t)));
  if (!attr.floats.empty()) return named<AttributeValue::Floats>(attr, attr.floats);
  if (!attr.ints.empty()) return named<AttributeValue::Ints>(attr, attr.ints);
  if (!attr.strings.empty()) return named<AttributeValue::Strings>(attr, byte_strings(attr.strings));
  if (attr.s.empty()) {
    if (attr.i != 0) return named<AttributeValue::Int>(attr, attr.i);
    if (attr.f != 0.0f) return named<AttributeValue::Float>(attr, attr.f);  // NaN compares unequal: set
    return ConvertedAttribute{};
  }
  return named<AttributeValue::String>(attr, std::string(attr.s.as_string_view()));
}

}  // namespace

Result<ConvertedAttribute, LoadError> convert_attribute(ir::Graph& graph, const AttributeProto& attr,
                                                        const AttributeSite& site) {
  switch (attr.type) {
    case AttributeProto::FLOAT: return named<AttributeValue::Float>(attr, attr.f);
    case AttributeProto::INT: return named<AttributeValue::Int>(attr, attr.i);
    case AttributeProto::STRING: return named<AttributeValue::String>(attr, std::string(attr.s.as_string_view()));
    case AttributeProto::TENSOR:
      if (!attr.t) return ConvertedAttribute{};
      return named<AttributeValue::Tensor>(attr, DOVRA_TRY(convert_attribute_tensor(*attr.t)));
    case AttributeProto::GRAPH:
      if (!attr.g) return ConvertedAttribute{};
      return convert_graph(attr, site);
    case AttributeProto::FLOATS: return named<AttributeValue::Floats>(attr, attr.floats);
    case AttributeProto::INTS: return named<AttributeValue::Ints>(attr, attr.ints);
    case AttributeProto::STRINGS: return named<AttributeValue::Strings>(attr, byte_strings(attr.strings));
    case AttributeProto::TENSORS: return named<AttributeValue::Tensors>(attr, DOVRA_TRY(convert_tensors(attr.tensors)));
    case AttributeProto::GRAPHS:
      return named<AttributeValue::Graphs>(attr, DOVRA_TRY(convert_graphs(attr.graphs, site)));
    case AttributeProto::SPARSE_TENSOR:
      if (!attr.sparse_tensor) return ConvertedAttribute{};
      return named<AttributeValue::SparseTensor>(attr, DOVRA_TRY(convert_sparse_tensor(*attr.sparse_tensor)));
    case AttributeProto::SPARSE_TENSORS: {
      std::vector<ir::SparseTensorData> list;
      list.reserve(attr.sparse_tensors.size());
      for (const auto& s : attr.sparse_tensors) list.push_back(DOVRA_TRY(convert_sparse_tensor(s)));
      return named<AttributeValue::SparseTensors>(attr, std::move(list));
    }
    case AttributeProto::TYPE_PROTO:
      if (!attr.tp) return ConvertedAttribute{};
      return named<AttributeValue::TypeProto>(attr, DOVRA_TRY(convert_type_proto(graph, *attr.tp)));
    case AttributeProto::TYPE_PROTOS: {
      std::vector<ir::ValueType> list;
      list.reserve(attr.type_protos.size());
      for (const auto& tp : attr.type_protos) list.push_back(DOVRA_TRY(convert_type_proto(graph, tp)));
      return named<AttributeValue::TypeProtos>(attr, std::move(list));
    }
    default: return convert_untyped(attr, site);
  }
}

Result<ir::TensorData, LoadError> convert_attribute_tensor(const onnx_std::TensorProto& tensor) {
  auto dtype = model_element_type(tensor.data_type);
  if (!dtype) {
    return err(LoadError::UnsupportedDataType{tensor.data_type, fmt::format("attribute tensor '{}'", tensor.name)});
  }
  return tensor_data_from_proto(tensor, *dtype, clamped_dims(tensor.dims));
}

Result<ir::SparseTensorData, LoadError> convert_sparse_tensor(const onnx_std::SparseTensorProto& sparse) {
  if (!sparse.values) return err(LoadError::GraphBuild{"sparse tensor is missing values"});
  ir::SparseTensorData out;
  out.values = DOVRA_TRY(convert_attribute_tensor(*sparse.values));
  if (!sparse.indices) return err(LoadError::GraphBuild{"sparse tensor is missing indices"});
  out.indices = DOVRA_TRY(convert_attribute_tensor(*sparse.indices));
  out.dims = clamped_dims(sparse.dims);
  return out;
}

namespace {

struct TensorLike {
  ir::DataType dtype;
  std::vector<ir::Dim> dims;
};

Result<TensorLike, LoadError> convert_tensor_like(ir::Graph& graph, int32_t elem_type,
                                                  const onnx_std::Boxed<onnx_std::TensorShapeProto>& shape,
                                                  const char* context) {
  auto dtype = model_element_type(elem_type);
  if (!dtype) return err(LoadError::UnsupportedDataType{elem_type, context});
  TensorLike out{*dtype, {}};
  if (shape) out.dims = convert_dims(graph, shape->dim);
  return out;
}

Result<ir::ValueType, LoadError> convert_element(ir::Graph& graph, const onnx_std::Boxed<TypeProto>& element) {
  if (!element) return float_tensor_type();
  return convert_type_proto(graph, *element);
}

}  // namespace

Result<ir::ValueType, LoadError> convert_type_proto(ir::Graph& graph, const TypeProto& type) {
  if (const auto* t = std::get_if<TypeProto::Tensor>(&type.value)) {
    TensorLike tensor = DOVRA_TRY(convert_tensor_like(graph, t->elem_type, t->shape, "type-proto attribute (tensor)"));
    return ir::ValueType{ir::TensorType{tensor.dtype, std::move(tensor.dims)}};
  }
  if (const auto* s = std::get_if<TypeProto::SparseTensor>(&type.value)) {
    TensorLike tensor =
        DOVRA_TRY(convert_tensor_like(graph, s->elem_type, s->shape, "type-proto attribute (sparse tensor)"));
    return ir::ValueType{ir::SparseTensorType{tensor.dtype, std::move(tensor.dims)}};
  }
  if (const auto* seq = std::get_if<TypeProto::Sequence>(&type.value)) {
    ir::ValueType element = DOVRA_TRY(convert_element(graph, seq->elem_type));
    return ir::ValueType{ir::SequenceType{support::Box<ir::ValueType>(std::move(element))}};
  }
  if (const auto* opt = std::get_if<TypeProto::Optional>(&type.value)) {
    ir::ValueType element = DOVRA_TRY(convert_element(graph, opt->elem_type));
    return ir::ValueType{ir::OptionalType{support::Box<ir::ValueType>(std::move(element))}};
  }
  if (const auto* map = std::get_if<TypeProto::Map>(&type.value)) {
    auto key = model_element_type(map->key_type);
    if (!key) return err(LoadError::UnsupportedDataType{map->key_type, "type-proto attribute (map key)"});
    ir::ValueType value = DOVRA_TRY(convert_element(graph, map->value_type));
    return ir::ValueType{ir::MapType{*key, support::Box<ir::ValueType>(std::move(value))}};
  }
  return float_tensor_type();  // unset or opaque
}

}  // namespace dovra::loader
