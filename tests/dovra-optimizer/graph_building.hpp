// Small graph-building helpers for the pass tests.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::optimizer::testing {

using ir::AttributeValue;
using ir::DataType;
using ir::Graph;
using ir::NodeId;
using ir::TensorData;
using ir::ValueId;

template <class T>
TensorData tensor(DataType dtype, std::vector<uint64_t> dims, const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return TensorData{std::nullopt, dtype, std::move(dims), support::Bytes(std::move(bytes)), {}};
}
inline TensorData i64(std::vector<uint64_t> dims, const std::vector<int64_t>& v) {
  return tensor(DataType::Int64, std::move(dims), v);
}
inline TensorData i32(std::vector<uint64_t> dims, const std::vector<int32_t>& v) {
  return tensor(DataType::Int32, std::move(dims), v);
}
inline TensorData f32(std::vector<uint64_t> dims, const std::vector<float>& v) {
  return tensor(DataType::Float32, std::move(dims), v);
}

template <class T>
std::vector<T> elements(const TensorData& t) {
  std::vector<T> out(t.data.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), t.data.data(), t.data.size());
  return out;
}

inline std::vector<ir::Dim> static_shape(const std::vector<uint64_t>& dims) {
  std::vector<ir::Dim> out;
  for (uint64_t d : dims) out.push_back(ir::Dim::fixed(d));
  return out;
}

// A value holding `t` as its inline initializer.
inline ValueId initializer(Graph& g, TensorData t, std::string name = "") {
  ValueId id = g.add_value(t.dtype, static_shape(t.dims));
  if (!name.empty()) g.value_mut(id).name = name;
  g.set_initializer(id, ir::InitializerData{std::move(t)});
  return id;
}

// A value backed by a window of a weight file.
inline ValueId external_initializer(Graph& g, DataType dtype, std::vector<uint64_t> dims) {
  ValueId id = g.add_value(dtype, static_shape(dims));
  g.set_initializer(id, ir::InitializerData{ir::ExternalInitializer{"w.bin", 0, 8, dtype, dims}});
  return id;
}

inline ValueId input(Graph& g, DataType dtype, std::vector<ir::Dim> shape, std::string name = "") {
  ValueId id = g.add_value(dtype, std::move(shape));
  if (!name.empty()) g.value_mut(id).name = name;
  g.add_input(id);
  return id;
}

struct NodeSpec {
  std::string op_type;
  std::vector<std::optional<ValueId>> inputs;
  std::map<std::string, AttributeValue> attributes = {};
  size_t outputs = 1;
  std::string domain = "";
};

// Adds the node with fresh, untyped outputs; returns its id.
inline NodeId add(Graph& g, NodeSpec spec) {
  ir::Node n;
  n.op_type = std::move(spec.op_type);
  n.domain = std::move(spec.domain);
  n.inputs = std::move(spec.inputs);
  n.attributes = std::move(spec.attributes);
  for (size_t i = 0; i < spec.outputs; ++i) n.outputs.push_back(g.add_value(DataType::Undefined, {}));
  return g.add_node(std::move(n));
}

inline ValueId out(const Graph& g, NodeId n, size_t i = 0) { return g.node(n).outputs[i]; }

inline AttributeValue ints(std::vector<int64_t> v) { return AttributeValue{std::move(v)}; }
inline AttributeValue int_attr(int64_t v) { return AttributeValue{v}; }

}  // namespace dovra::optimizer::testing
