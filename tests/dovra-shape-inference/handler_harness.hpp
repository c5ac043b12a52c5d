// Runs one registered shape handler on a hand-built node: the handler is found
// through the default registry exactly as the driver finds it, so a test also
// covers its registration row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "printers.hpp"

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

inline void PrintTo(const ShapeData& d, std::ostream* os) { *os << support::debug_string(d); }

namespace testing {

using ir::AttributeValue;
using ir::DataType;

// Element types by short name.
inline constexpr DataType BOOL = DataType::Bool;
inline constexpr DataType F16 = DataType::Float16;
inline constexpr DataType F32 = DataType::Float32;
inline constexpr DataType F64 = DataType::Float64;
inline constexpr DataType I8 = DataType::Int8;
inline constexpr DataType I32 = DataType::Int32;
inline constexpr DataType I64 = DataType::Int64;
inline constexpr DataType STR = DataType::String;
inline constexpr DataType U8 = DataType::Uint8;

inline DimExpr c(int64_t v) { return DimExpr::constant(v); }
inline DimExpr s(uint32_t id) { return DimExpr::symbol(id); }
// Symbols the tests' models use; fresh symbols start at kInferenceSymbolBase.
inline const DimExpr N = s(1);
inline const DimExpr M = s(2);
inline DimExpr fresh(uint32_t k) { return s(kInferenceSymbolBase + k); }

inline TensorType tt(DataType t, Shape shape) { return TensorType{t, std::move(shape)}; }
// An input record with a known type, an unknown one, and known contents.
inline InferredValue typed(DataType t, Shape shape) { return InferredValue{TensorType{t, std::move(shape)}, {}, {}}; }
inline InferredValue unknown() { return InferredValue{}; }
inline InferredValue with_values(InferredValue v, ShapeData d) {
  v.value = std::move(d);
  return v;
}
// An Int64 vector input whose contents are known.
inline InferredValue int_vector(std::vector<DimExpr> values) {
  const int64_t n = static_cast<int64_t>(values.size());
  return with_values(typed(DataType::Int64, {c(n)}), ShapeData::vector(DataType::Int64, std::move(values)));
}
inline Shape consts(std::initializer_list<int64_t> v) { return constant_exprs(std::vector<int64_t>(v)); }
// Float32 inputs: of any shape, and of constant extents.
inline InferredValue f32(Shape shape) { return typed(F32, std::move(shape)); }
inline InferredValue image(Shape shape) { return typed(F32, std::move(shape)); }
inline InferredValue x(std::initializer_list<int64_t> dims) { return typed(F32, consts(dims)); }
// An Int64 vector of known constants (shapes, axes, sizes, repeats).
inline InferredValue ints(std::initializer_list<int64_t> v) { return int_vector(consts(v)); }

inline AttributeValue int_attr(int64_t v) { return AttributeValue{v}; }
inline AttributeValue ints_attr(std::vector<int64_t> v) { return AttributeValue{std::move(v)}; }
inline AttributeValue float_attr(float v) { return AttributeValue{v}; }
inline AttributeValue text_attr(std::string v) { return AttributeValue{std::move(v)}; }

using Attrs = std::map<std::string, AttributeValue>;

struct TestNode {
  std::string op;
  std::vector<InferredValue> inputs;
  Attrs attrs = {};
  size_t outputs = 1;
  uint64_t opset = 21;
  std::string domain = "";
  bool strict = false;
  // Positions of the node's input list left empty (absent optional inputs).
  std::vector<size_t> absent = {};
};

struct HandlerRun {
  std::optional<InferError> error;
  std::vector<InferredValue> outputs;
  std::vector<SymbolId> fresh;

  const std::optional<TensorType>& type(size_t i = 0) const { return outputs.at(i).tensor; }
  const std::optional<ShapeData>& values(size_t i = 0) const { return outputs.at(i).value; }
  std::string error_text() const { return error ? error->display() : "(no error)"; }
};

inline const ShapeInferenceRegistry& default_registry() {
  static const ShapeInferenceRegistry r = ShapeInferenceRegistry::with_default_handlers();
  return r;
}

inline HandlerRun run_handler(const TestNode& want) {
  ir::Node node;
  node.op_type = want.op;
  node.domain = want.domain;
  node.attributes = want.attrs;
  for (size_t i = 0; i < want.inputs.size(); ++i)
    node.inputs.push_back(std::find(want.absent.begin(), want.absent.end(), i) == want.absent.end()
                              ? std::optional(ir::ValueId(static_cast<uint32_t>(i)))
                              : std::nullopt);
  const OpsetImports opsets{{want.domain, want.opset}};
  const ShapeHandler handler = default_registry().lookup(want.domain, want.op, want.opset);
  EXPECT_NE(handler, nullptr) << "no handler for " << want.op << " at opset " << want.opset;
  InferenceState state(kInferenceSymbolBase);
  InferContext ctx(node, want.inputs, want.outputs, opsets, state, want.strict);
  HandlerRun run;
  if (handler) {
    auto r = handler(ctx);
    if (!r) run.error = std::move(r).error();
  }
  run.outputs = std::move(ctx.outputs);
  run.fresh = state.symbols();
  return run;
}

// Nodes of the contrib and of the system's own domain, at version 1.
inline TestNode ms(std::string op, std::vector<InferredValue> inputs, Attrs attrs = {}, size_t outputs = 1) {
  return {std::move(op), std::move(inputs), std::move(attrs), outputs, 1, "com.microsoft"};
}
inline TestNode dovra_op(std::string op, std::vector<InferredValue> inputs, Attrs attrs = {}, size_t outputs = 1) {
  return {std::move(op), std::move(inputs), std::move(attrs), outputs, 1, "pkg.dovra"};
}

// Case tables. Each `check` runs one case through the default registry;
// they are found by argument-dependent lookup beside a test's own `check`.

// Output 0's shape, with input 0's element type, or left unknown.
struct ShapeCase {
  const char* what;
  TestNode node;
  std::optional<Shape> shape;  // none: output 0 stays unknown
  size_t fresh_symbols = 0;
};

inline void check(const ShapeCase& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  if (k.shape) {
    ASSERT_TRUE(r.type());
    EXPECT_EQ(r.type()->dtype, k.node.inputs[0].tensor->dtype);
    EXPECT_EQ(r.type()->shape, k.shape);
  } else {
    EXPECT_FALSE(r.type());
  }
  EXPECT_EQ(r.fresh.size(), k.fresh_symbols);
}

// Every output's type in order, and the fresh symbols drawn.
using Outputs = std::vector<std::optional<TensorType>>;
struct OutputsCase {
  const char* what;
  TestNode node;
  Outputs want;
  size_t fresh = 0;
};

inline void check(const OutputsCase& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  ASSERT_EQ(r.outputs.size(), k.want.size());
  for (size_t i = 0; i < k.want.size(); ++i) EXPECT_EQ(r.type(i), k.want[i]) << "output " << i;
  EXPECT_EQ(r.fresh.size(), k.fresh);
}

// A refusal: the exact display text, and output 0 left unwritten.
struct ErrorCase {
  TestNode node;
  std::string error;
};

inline void check(const ErrorCase& k) {
  const HandlerRun r = run_handler(k.node);
  EXPECT_EQ(r.error_text(), k.error);
  EXPECT_FALSE(r.type()) << k.error;
}

}  // namespace testing
}  // namespace dovra::shape_inference
