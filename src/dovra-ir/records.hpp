// The records a graph is made of: dims, layouts, types, attributes, tensors,
// initializers, nodes and values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dovra-ir/consumer_set.hpp"
#include "dovra-ir/data_type.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-ir/ids.hpp"
#include "dovra-support/box.hpp"
#include "dovra-support/bytes.hpp"

namespace dovra::ir {

class Graph;
using support::Box;
using support::Bytes;

// One dimension: a static extent or a symbol.
struct Dim {
  std::variant<uint64_t, SymbolId> v;

  static Dim fixed(uint64_t extent) { return Dim{extent}; }
  static Dim symbolic(SymbolId s) { return Dim{s}; }
  bool is_static() const { return v.index() == 0; }
  bool is_symbolic() const { return v.index() == 1; }
  std::optional<uint64_t> static_extent() const {
    return is_static() ? std::optional(std::get<0>(v)) : std::nullopt;
  }
  std::optional<SymbolId> symbol() const {
    return is_symbolic() ? std::optional(std::get<1>(v)) : std::nullopt;
  }
  friend bool operator==(const Dim&, const Dim&) = default;
};

struct LayoutFormat {
  enum class Kind : uint8_t { Contiguous, ChannelsLast, Blocked, Custom };
  Kind kind = Kind::Contiguous;
  uint64_t block_size = 0;  // for Blocked
  friend bool operator==(const LayoutFormat&, const LayoutFormat&) = default;
};

struct TensorLayout {
  std::optional<std::vector<int64_t>> strides;  // absent: row-major of the shape
  LayoutFormat format;
  uint64_t alignment = 64;
  friend bool operator==(const TensorLayout&, const TensorLayout&) = default;
};

struct SymbolConstraints {
  std::optional<SymbolId> id;
  std::optional<std::string> name;
  std::optional<uint64_t> min;
  std::optional<uint64_t> max;
  std::optional<uint64_t> divisible_by;
  friend bool operator==(const SymbolConstraints&, const SymbolConstraints&) = default;
};

// The type of a value as ONNX type protos describe it.
struct ValueType;
struct TensorType {
  DataType dtype = DataType::Undefined;
  std::vector<Dim> shape;
  friend bool operator==(const TensorType&, const TensorType&) = default;
};
struct SequenceType {
  Box<ValueType> element;
  friend bool operator==(const SequenceType&, const SequenceType&) = default;
};
struct OptionalType {
  Box<ValueType> element;
  friend bool operator==(const OptionalType&, const OptionalType&) = default;
};
struct MapType {
  DataType key = DataType::Undefined;
  Box<ValueType> value;
  friend bool operator==(const MapType&, const MapType&) = default;
};
struct SparseTensorType {
  DataType dtype = DataType::Undefined;
  std::vector<Dim> shape;
  friend bool operator==(const SparseTensorType&, const SparseTensorType&) = default;
};
struct ValueType {
  std::variant<TensorType, SequenceType, OptionalType, MapType, SparseTensorType> v;
  friend bool operator==(const ValueType&, const ValueType&) = default;
};

// A tensor held inline. `data` holds the raw little-endian elements for every
// type but String; it may borrow the model buffer instead of owning a copy.
struct TensorData {
  std::optional<std::string> name;
  DataType dtype = DataType::Undefined;
  std::vector<uint64_t> dims;
  Bytes data;
  std::vector<std::string> strings;
  friend bool operator==(const TensorData&, const TensorData&) = default;
};

struct SparseTensorData {
  TensorData values;
  TensorData indices;
  std::vector<uint64_t> dims;
  friend bool operator==(const SparseTensorData&, const SparseTensorData&) = default;
};

// A node attribute. The alternatives' order is the variant number.
struct AttributeValue {
  enum Kind : uint8_t {
    Int, Float, String, Ints, Floats, Strings, Tensor, Tensors,
    SparseTensor, SparseTensors, GraphValue, Graphs, TypeProto, TypeProtos,
  };
  std::variant<int64_t, float, std::string, std::vector<int64_t>, std::vector<float>,
               std::vector<std::string>, TensorData, std::vector<TensorData>, SparseTensorData,
               std::vector<SparseTensorData>, Box<Graph>, std::vector<Graph>, ValueType,
               std::vector<ValueType>>
      v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The text of a String attribute holding valid UTF-8; empty otherwise.
  std::optional<std::string_view> as_str() const;
  const int64_t* as_int() const { return std::get_if<int64_t>(&v); }
  const float* as_float() const { return std::get_if<float>(&v); }
  const std::vector<int64_t>* as_ints() const { return std::get_if<std::vector<int64_t>>(&v); }
  const std::vector<float>* as_floats() const { return std::get_if<std::vector<float>>(&v); }
  const TensorData* as_tensor() const { return std::get_if<TensorData>(&v); }
  const Graph* as_graph() const;
};

struct ExternalInitializer {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
  DataType dtype = DataType::Undefined;
  std::vector<uint64_t> dims;
  friend bool operator==(const ExternalInitializer&, const ExternalInitializer&) = default;
};

// An initializer's payload: inline bytes, or a window of an external file.
struct InitializerData {
  std::variant<TensorData, ExternalInitializer> v;
  bool is_inline() const { return v.index() == 0; }
  const TensorData* inline_data() const { return std::get_if<TensorData>(&v); }
  const ExternalInitializer* external() const { return std::get_if<ExternalInitializer>(&v); }
};

struct ModelFunction {
  std::string domain;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> attributes;
  bool has_attribute_refs = false;
  Box<Graph> body;
};

struct Node {
  NodeId id;
  std::string name;
  std::string op_type;
  std::string domain;
  std::optional<int64_t> version;
  std::vector<std::optional<ValueId>> inputs;
  std::vector<ValueId> outputs;
  std::map<std::string, AttributeValue> attributes;
  std::optional<std::string> doc_string;
  std::optional<DeviceId> device;
  std::optional<uint64_t> exec_order;

  // The attribute stored under exactly `name`, or null.
  const AttributeValue* attribute(std::string_view name) const;
};

struct Value {
  ValueId id;
  std::optional<std::string> name;
  DataType dtype = DataType::Undefined;
  std::vector<Dim> shape;
  TensorLayout layout;
  std::optional<DeviceId> device;
  std::optional<NodeId> producer;
  ConsumerSet consumers;
  bool is_graph_input = false;
  bool is_graph_output = false;
};

void debug_write(std::string& out, const Dim& d);
void debug_write(std::string& out, const LayoutFormat& f);
void debug_write(std::string& out, const TensorLayout& l);
void debug_write(std::string& out, const SymbolConstraints& c);
void debug_write(std::string& out, const ValueType& t);
void debug_write(std::string& out, const TensorData& t);
void debug_write(std::string& out, const SparseTensorData& t);
void debug_write(std::string& out, const AttributeValue& a);
void debug_write(std::string& out, const InitializerData& d);
void debug_write(std::string& out, const ModelFunction& f);
void debug_write(std::string& out, const Node& n);
void debug_write(std::string& out, const Value& v);

}  // namespace dovra::ir
