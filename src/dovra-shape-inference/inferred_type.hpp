// The type records that travel with inferred values: a tensor's element type
// and symbolic shape, and the container types of sequence, optional and map
// values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-shape-inference/dim_expr.hpp"
#include "dovra-support/box.hpp"

namespace dovra::shape_inference {

using ir::DataType;

// Element type and shape of a tensor; the shape is absent while the rank is
// not known (an empty shape is a scalar).
struct TensorType {
  DataType dtype = DataType::Undefined;
  std::optional<Shape> shape;
  friend bool operator==(const TensorType&, const TensorType&) = default;
};

struct InferredType;

// A value that is not a plain tensor. The alternatives' order is the
// variant number.
struct InferredType {
  struct Sequence {
    support::Box<InferredType> element;
  };
  struct Optional {
    support::Box<InferredType> element;
  };
  struct Map {
    DataType key = DataType::Undefined;
    support::Box<InferredType> value;
  };
  std::variant<TensorType, Sequence, Optional, Map> v;

  static InferredType tensor(TensorType t) { return InferredType{std::move(t)}; }
  static InferredType sequence(InferredType element) { return InferredType{Sequence{std::move(element)}}; }
  static InferredType optional(InferredType element) { return InferredType{Optional{std::move(element)}}; }
  static InferredType map(DataType key, InferredType value) { return InferredType{Map{key, std::move(value)}}; }

  const TensorType* as_tensor() const { return std::get_if<TensorType>(&v); }
  const Sequence* as_sequence() const { return std::get_if<Sequence>(&v); }
  const Optional* as_optional() const { return std::get_if<Optional>(&v); }
  const Map* as_map() const { return std::get_if<Map>(&v); }
};

bool operator==(const InferredType& a, const InferredType& b);

// The Sequence of Tensor of `t`.
InferredType sequence_of(TensorType t);

// TensorType { dtype: Float32, shape: Some([...]) }
void debug_write(std::string& out, const TensorType& t);
// Tensor(TensorType { .. }), Sequence(..), Optional(..), Map(Int64, ..)
void debug_write(std::string& out, const InferredType& t);

}  // namespace dovra::shape_inference
