// Small builders of ONNX messages for the model-building tests (validation,
// graph building, attributes, function table, inlining).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader::testing {

using namespace onnx_std;

inline NodeProto node(std::string op, std::vector<std::string> in, std::vector<std::string> out,
                      std::string name = {}, std::string domain = {}) {
  NodeProto n;
  n.op_type = std::move(op);
  n.input = std::move(in);
  n.output = std::move(out);
  n.name = std::move(name);
  n.domain = std::move(domain);
  return n;
}

inline ValueInfoProto untyped(std::string name) {
  ValueInfoProto v;
  v.name = std::move(name);
  return v;
}

// A dimension: a number (dim_value) or a text (dim_param); monostate for none.
using DimSpec = std::variant<std::monostate, int64_t, std::string>;

inline TensorShapeProto shape_of(const std::vector<DimSpec>& dims) {
  TensorShapeProto shape;
  for (const auto& d : dims) {
    TensorShapeProto::Dimension dim;
    if (const auto* v = std::get_if<int64_t>(&d)) dim.value = *v;
    if (const auto* p = std::get_if<std::string>(&d)) dim.value = *p;
    shape.dim.push_back(std::move(dim));
  }
  return shape;
}

inline ValueInfoProto tensor_info(std::string name, int32_t elem_type,
                                  std::optional<std::vector<DimSpec>> dims = std::nullopt) {
  ValueInfoProto v;
  v.name = std::move(name);
  TypeProto::Tensor t;
  t.elem_type = elem_type;
  if (dims) t.shape = shape_of(*dims);
  v.type = TypeProto{};
  v.type->value = std::move(t);
  return v;
}

inline TensorProto float_tensor(std::string name, std::vector<int64_t> dims, std::vector<float> values) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = TensorProto::FLOAT;
  t.dims = std::move(dims);
  t.float_data = std::move(values);
  return t;
}

inline TensorProto int64_tensor(std::string name, std::vector<int64_t> dims, std::vector<int64_t> values) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = TensorProto::INT64;
  t.dims = std::move(dims);
  t.int64_data = std::move(values);
  return t;
}

inline TensorProto raw_tensor(std::string name, int32_t data_type, std::vector<int64_t> dims,
                              std::vector<uint8_t> bytes) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = data_type;
  t.dims = std::move(dims);
  t.raw_data = support::Bytes(std::move(bytes));
  return t;
}

inline AttributeProto attr_int(std::string name, int64_t v) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeProto::INT;
  a.i = v;
  return a;
}

inline AttributeProto attr_float(std::string name, float v) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeProto::FLOAT;
  a.f = v;
  return a;
}

inline AttributeProto attr_string(std::string name, std::string_view v) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeProto::STRING;
  a.s = support::Bytes::copy_of(v);
  return a;
}

inline AttributeProto attr_graph(std::string name, GraphProto g) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeProto::GRAPH;
  a.g = std::move(g);
  return a;
}

inline AttributeProto attr_ref(std::string name, int32_t type, std::string ref) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = type;
  a.ref_attr_name = std::move(ref);
  return a;
}

inline OperatorSetIdProto opset(std::string domain, int64_t version) { return {std::move(domain), version}; }

inline GraphProto graph_of(std::vector<NodeProto> nodes, std::vector<ValueInfoProto> inputs,
                           std::vector<ValueInfoProto> outputs) {
  GraphProto g;
  g.node = std::move(nodes);
  g.input = std::move(inputs);
  g.output = std::move(outputs);
  return g;
}

inline ModelProto model_of(GraphProto g, std::vector<OperatorSetIdProto> imports = {opset("", 17)}) {
  ModelProto m;
  m.ir_version = 10;
  m.opset_import = std::move(imports);
  m.graph = std::move(g);
  return m;
}

inline FunctionProto function_of(std::string name, std::vector<std::string> in, std::vector<std::string> out,
                                 std::vector<NodeProto> body, std::vector<OperatorSetIdProto> imports = {},
                                 std::string domain = "local") {
  FunctionProto f;
  f.name = std::move(name);
  f.domain = std::move(domain);
  f.input = std::move(in);
  f.output = std::move(out);
  f.node = std::move(body);
  f.opset_import = std::move(imports);
  return f;
}

// The error of a failed result (the test fails when it succeeded).
template <class T>
LoadError error_of(support::Result<T, LoadError>&& r) {
  if (r.is_ok()) return LoadError::GraphBuild{"<test: the call succeeded>"};
  return std::move(r).error();
}

template <class V>
const V* as(const LoadError& e) {
  return std::get_if<V>(&e.v);
}

inline std::vector<uint8_t> le_bytes_f32(const std::vector<float>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace dovra::loader::testing
