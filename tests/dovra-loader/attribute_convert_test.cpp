// Attribute conversion.
#include "dovra-loader/attribute_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_building_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;
using ir::AttributeValue;
using ir::DataType;

ConvertedAttribute convert(const AttributeProto& a) {
  ir::Graph g;
  auto r = convert_attribute(g, a);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().display());
  return r.is_ok() ? std::move(r).value() : ConvertedAttribute{};
}

AttributeProto typed(int32_t type) {
  AttributeProto a;
  a.name = "a";
  a.type = type;
  return a;
}

TEST(ConvertAttribute, ScalarsByType) {
  auto f = convert(attr_float("alpha", std::numeric_limits<float>::quiet_NaN()));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first, "alpha");
  ASSERT_EQ(f->second.kind(), AttributeValue::Float);
  EXPECT_TRUE(std::isnan(*f->second.as_float()));

  auto i = convert(attr_int("axis", -2));
  EXPECT_EQ(*i->second.as_int(), -2);

  auto s = convert(attr_string("mode", "\xff\xfe"));  // no UTF-8 check here
  ASSERT_EQ(s->second.kind(), AttributeValue::String);
  EXPECT_EQ(std::get<std::string>(s->second.v), "\xff\xfe");
  EXPECT_FALSE(s->second.as_str().has_value());
}

TEST(ConvertAttribute, AbsentSingularSourcesDropTheAttribute) {
  for (int32_t type : {AttributeProto::TENSOR, AttributeProto::GRAPH, AttributeProto::SPARSE_TENSOR,
                       AttributeProto::TYPE_PROTO}) {
    EXPECT_FALSE(convert(typed(type)).has_value()) << type;
  }
}

TEST(ConvertAttribute, EmptyListsAreKept) {
  auto ints = convert(typed(AttributeProto::INTS));
  ASSERT_TRUE(ints.has_value());
  ASSERT_EQ(ints->second.kind(), AttributeValue::Ints);
  EXPECT_TRUE(ints->second.as_ints()->empty());
  EXPECT_EQ(convert(typed(AttributeProto::GRAPHS))->second.kind(), AttributeValue::Graphs);
  EXPECT_EQ(convert(typed(AttributeProto::TYPE_PROTOS))->second.kind(), AttributeValue::TypeProtos);
  EXPECT_EQ(convert(typed(AttributeProto::SPARSE_TENSORS))->second.kind(), AttributeValue::SparseTensors);
  EXPECT_EQ(convert(typed(AttributeProto::TENSORS))->second.kind(), AttributeValue::Tensors);
  EXPECT_EQ(convert(typed(AttributeProto::STRINGS))->second.kind(), AttributeValue::Strings);
  EXPECT_EQ(convert(typed(AttributeProto::FLOATS))->second.kind(), AttributeValue::Floats);
}

TEST(ConvertAttribute, UntypedInferenceOrder) {
  AttributeProto a = typed(AttributeProto::UNDEFINED);
  a.i = 5;
  EXPECT_EQ(*convert(a)->second.as_int(), 5);

  a = typed(0);
  a.f = 0.5f;
  EXPECT_EQ(*convert(a)->second.as_float(), 0.5f);

  a = typed(0);
  a.f = -0.0f;
  EXPECT_FALSE(convert(a).has_value());

  EXPECT_FALSE(convert(typed(0)).has_value());

  a = typed(0);
  a.s = support::Bytes::copy_of("x");
  a.i = 3;
  EXPECT_EQ(convert(a)->second.kind(), AttributeValue::String);

  a = typed(0);
  a.ints = {1};
  a.floats = {2.0f};
  EXPECT_EQ(convert(a)->second.kind(), AttributeValue::Floats);

  a = typed(0);
  a.sparse_tensor = SparseTensorProto{};
  EXPECT_FALSE(convert(a).has_value());

  a = typed(99);  // unknown type numbers infer too
  a.g = GraphProto{};
  a.t = float_tensor("t", {1}, {1});
  EXPECT_EQ(convert(a)->second.kind(), AttributeValue::GraphValue);

  a = typed(0);
  a.graphs = {GraphProto{}};
  a.t = float_tensor("t", {1}, {1});
  EXPECT_EQ(convert(a)->second.kind(), AttributeValue::Graphs);

  a = typed(0);
  a.t = float_tensor("t", {1}, {1});
  a.floats = {1};
  EXPECT_EQ(convert(a)->second.kind(), AttributeValue::Tensor);
}

TEST(ConvertAttribute, TensorAttribute) {
  AttributeProto a = typed(AttributeProto::TENSOR);
  a.t = float_tensor("value", {-1}, {});
  auto c = convert(a);
  ASSERT_TRUE(c.has_value());
  const ir::TensorData* t = c->second.as_tensor();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dims, (std::vector<uint64_t>{0}));
  EXPECT_EQ(t->name, std::optional<std::string>("value"));

  a.t->data_type = 0;
  ir::Graph g;
  LoadError e = error_of(convert_attribute(g, a));
  const auto* u = as<LoadError::UnsupportedDataType>(e);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->raw, 0);
  EXPECT_EQ(u->context, "attribute tensor 'value'");  // the tensor's own name
}

TEST(ConvertAttribute, GraphAttributeIsBuiltAsASubgraph) {
  AttributeProto a = attr_graph("body", graph_of({node("Relu", {"x"}, {"y"})}, {untyped("x")}, {untyped("y")}));
  auto c = convert(a);
  ASSERT_TRUE(c.has_value());
  const ir::Graph* body = c->second.as_graph();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->nodes.len(), 1u);
  EXPECT_EQ(body->inputs.size(), 1u);

  a.g->initializer.push_back(float_tensor("w", {1}, {1}));
  a.g->initializer.back().data_type = 40;
  ir::Graph g;
  LoadError e = error_of(convert_attribute(g, a));
  EXPECT_EQ(e.display(), "unsupported ONNX data_type 40 at initializer 'w'");
}

TEST(ConvertSparseTensor, PartsAndErrors) {
  SparseTensorProto s;
  LoadError e = error_of(convert_sparse_tensor(s));
  EXPECT_EQ(e.display(), "graph construction failed: sparse tensor is missing values");
  s.values = float_tensor("v", {2}, {1, 2});
  e = error_of(convert_sparse_tensor(s));
  EXPECT_EQ(e.display(), "graph construction failed: sparse tensor is missing indices");
  s.indices = int64_tensor("i", {2}, {7, 9});  // not checked against dims
  s.dims = {-3, 4};
  auto r = convert_sparse_tensor(s);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->dims, (std::vector<uint64_t>{0, 4}));
  EXPECT_EQ(r->values.dtype, DataType::Float32);
  EXPECT_EQ(r->indices.dtype, DataType::Int64);
}

TypeProto tensor_type(int32_t elem, std::optional<std::vector<DimSpec>> dims = std::nullopt) {
  TypeProto t;
  TypeProto::Tensor tt;
  tt.elem_type = elem;
  if (dims) tt.shape = shape_of(*dims);
  t.value = std::move(tt);
  return t;
}

TEST(ConvertTypeProto, Variants) {
  ir::Graph g;
  auto unset = convert_type_proto(g, TypeProto{});
  ASSERT_TRUE(unset.is_ok());
  EXPECT_EQ(*unset, (ir::ValueType{ir::TensorType{DataType::Float32, {}}}));

  auto t = convert_type_proto(g, tensor_type(7, std::vector<DimSpec>{int64_t{2}, std::string("B")}));
  ASSERT_TRUE(t.is_ok());
  const auto& tensor = std::get<ir::TensorType>(t->v);
  EXPECT_EQ(tensor.dtype, DataType::Int64);
  EXPECT_EQ(tensor.shape[0], ir::Dim::fixed(2));
  EXPECT_EQ(tensor.shape[1], ir::Dim::symbolic(g.intern_symbol("B")));

  TypeProto seq;
  seq.value = TypeProto::Sequence{};
  auto s = convert_type_proto(g, seq);
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(*std::get<ir::SequenceType>(s->v).element, (ir::ValueType{ir::TensorType{DataType::Float32, {}}}));

  TypeProto opt;
  TypeProto::Optional o;
  o.elem_type = tensor_type(0);
  opt.value = std::move(o);
  LoadError e = error_of(convert_type_proto(g, opt));
  EXPECT_EQ(as<LoadError::UnsupportedDataType>(e)->context, "type-proto attribute (tensor)");

  TypeProto sparse;
  TypeProto::SparseTensor st;
  st.elem_type = 30;
  sparse.value = st;
  e = error_of(convert_type_proto(g, sparse));
  EXPECT_EQ(as<LoadError::UnsupportedDataType>(e)->context, "type-proto attribute (sparse tensor)");
}

TEST(ConvertTypeProto, MapKeyIsCheckedBeforeTheValue) {
  ir::Graph g;
  TypeProto map;
  TypeProto::Map m;
  m.key_type = 0;
  m.value_type = tensor_type(99);
  map.value = std::move(m);
  LoadError e = error_of(convert_type_proto(g, map));
  const auto* u = as<LoadError::UnsupportedDataType>(e);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->raw, 0);
  EXPECT_EQ(u->context, "type-proto attribute (map key)");

  std::get<TypeProto::Map>(map.value).key_type = 8;
  std::get<TypeProto::Map>(map.value).value_type.reset();
  auto r = convert_type_proto(g, map);
  ASSERT_TRUE(r.is_ok());
  const auto& mt = std::get<ir::MapType>(r->v);
  EXPECT_EQ(mt.key, DataType::String);
  EXPECT_EQ(*mt.value, (ir::ValueType{ir::TensorType{DataType::Float32, {}}}));
}

TEST(ConvertAttribute, TypeProtoAttributeUsesTheGraphsSymbols) {
  ir::Graph g;
  ir::SymbolId n = g.intern_symbol("N");
  AttributeProto a = typed(AttributeProto::TYPE_PROTO);
  a.tp = tensor_type(1, std::vector<DimSpec>{std::string("N")});
  auto r = convert_attribute(g, a);
  ASSERT_TRUE(r.is_ok());
  const auto& vt = std::get<ir::ValueType>((*r)->second.v);
  EXPECT_EQ(std::get<ir::TensorType>(vt.v).shape[0], ir::Dim::symbolic(n));
}

}  // namespace
}  // namespace dovra::loader
