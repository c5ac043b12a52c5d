#include "dovra-session/executor/build/fp16_decode.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "dovra-support/cpu_features.hpp"

namespace dovra::session {
namespace {

using ir::DataType;

support::Bytes f32_bytes(std::vector<float> values) {
  return support::Bytes::copy_of(values.data(), values.size() * sizeof(float));
}

std::vector<uint16_t> halves(const support::Bytes& b) {
  std::vector<uint16_t> out(b.size() / 2);
  std::memcpy(out.data(), b.data(), out.size() * 2);
  return out;
}

ir::TensorData f32_tensor(std::vector<float> values) {
  ir::TensorData t;
  t.dtype = DataType::Float32;
  t.dims = {values.size()};
  t.data = f32_bytes(values);
  return t;
}

ir::Node make_node(std::string op, std::vector<std::optional<ir::ValueId>> inputs, std::vector<ir::ValueId> outputs) {
  ir::Node n;
  n.op_type = std::move(op);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

// x (f32) -> MatMulNBits(x, w, scales) -> Cast(to=1) -> Cast(to=7); a
// Constant with a float tensor; Foo with an Int "to" = 1; a Loop whose body
// holds a float value and a Cast to float.
struct DecodeGraph {
  ir::Graph g;
  ir::ValueId x, w, scales, y, c1, c2, k, loop_out;
  ir::NodeId mm, cast_float, cast_int, constant, foo, loop;

  explicit DecodeGraph(DataType scales_type) {
    x = g.add_value(DataType::Float32, {ir::Dim::fixed(2)});
    w = g.add_value(DataType::Uint8, {ir::Dim::fixed(2)});
    scales = g.add_value(scales_type, {ir::Dim::fixed(2)});
    y = g.add_value(DataType::Float32, {ir::Dim::fixed(2)});
    c1 = g.add_value(DataType::Float32, {ir::Dim::fixed(2)});
    c2 = g.add_value(DataType::Int64, {ir::Dim::fixed(2)});
    k = g.add_value(DataType::Float32, {ir::Dim::fixed(1)});
    loop_out = g.add_value(DataType::Float32, {ir::Dim::fixed(2)});
    g.add_input(x);
    ir::TensorData s = f32_tensor({1.0f, 2.0f});
    if (scales_type == DataType::Float16) {
      s.dtype = DataType::Float16;
      s.data = support::Bytes::copy_of("\x00\x3c\x00\x40", 4);
    }
    g.set_initializer(scales, ir::InitializerData{s});
    ir::TensorData wt;
    wt.dtype = DataType::Uint8;
    wt.dims = {2};
    wt.data = support::Bytes::copy_of("\x01\x02", 2);
    g.set_initializer(w, ir::InitializerData{wt});

    ir::Node m = make_node("MatMulNBits", {x, w, scales}, {y});
    m.domain = "com.microsoft";
    mm = g.add_node(std::move(m));
    ir::Node c = make_node("Cast", {y}, {c1});
    c.attributes["to"] = ir::AttributeValue{int64_t{1}};
    cast_float = g.add_node(std::move(c));
    ir::Node ci = make_node("Cast", {c1}, {c2});
    ci.attributes["to"] = ir::AttributeValue{int64_t{7}};
    cast_int = g.add_node(std::move(ci));
    ir::Node kn = make_node("Constant", {}, {k});
    kn.attributes["value"] = ir::AttributeValue{f32_tensor({1.5f})};
    constant = g.add_node(std::move(kn));
    ir::Node f = make_node("Foo", {}, {});
    f.attributes["to"] = ir::AttributeValue{int64_t{1}};
    foo = g.add_node(std::move(f));
    loop = g.add_node(make_node("Loop", {}, {loop_out}));

    ir::Graph body;
    ir::ValueId bv = body.add_value(DataType::Float32, {});
    ir::ValueId bo = body.add_value(DataType::Float32, {});
    ir::Node bc = make_node("Cast", {bv}, {bo});
    bc.attributes["to"] = ir::AttributeValue{int64_t{1}};
    body.add_node(std::move(bc));
    g.subgraphs.emplace(ir::SubgraphKey{loop, "body"}, std::move(body));
  }
  int64_t to_of(ir::NodeId n) const { return *g.node(n).attribute("to")->as_int(); }
};

TEST(Fp16Decode, NeedsBothSwitches) {
  loader::WeightStore weights;
  for (auto [enabled, gpu] : {std::pair{true, false}, std::pair{false, true}}) {
    DecodeGraph d(DataType::Float32);
    EXPECT_FALSE(rewrite_graph_to_fp16(d.g, weights, enabled, gpu));
    EXPECT_EQ(d.g.value(d.x).dtype, DataType::Float32);
    EXPECT_EQ(d.to_of(d.cast_float), 1);
  }
}

TEST(Fp16Decode, HalfScalesLeaveTheGraphAlone) {
  loader::WeightStore weights;
  DecodeGraph d(DataType::Float16);
  EXPECT_FALSE(rewrite_graph_to_fp16(d.g, weights, true, true));
  EXPECT_EQ(d.g.value(d.x).dtype, DataType::Float32);
  EXPECT_EQ(d.g.node(d.constant).attribute("value")->as_tensor()->dtype, DataType::Float32);
}

TEST(Fp16Decode, RewritesValuesInitializersAttributesAndBodies) {
  loader::WeightStore weights;
  DecodeGraph d(DataType::Float32);
  ASSERT_TRUE(rewrite_graph_to_fp16(d.g, weights, true, true));
  for (ir::ValueId v : {d.x, d.y, d.c1, d.k, d.loop_out}) EXPECT_EQ(d.g.value(v).dtype, DataType::Float16);
  EXPECT_EQ(d.g.value(d.c2).dtype, DataType::Int64);
  EXPECT_EQ(d.g.value(d.w).dtype, DataType::Uint8);

  const ir::TensorData* s = d.g.initializers.at(d.scales).inline_data();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dtype, DataType::Float16);
  EXPECT_EQ(s->dims, (std::vector<uint64_t>{2}));
  EXPECT_EQ(halves(s->data), (std::vector<uint16_t>{0x3c00, 0x4000}));
  EXPECT_EQ(d.g.initializers.at(d.w).inline_data()->dtype, DataType::Uint8);

  EXPECT_EQ(d.to_of(d.cast_float), 10);
  EXPECT_EQ(d.to_of(d.cast_int), 7);
  EXPECT_EQ(d.to_of(d.foo), 1);
  const ir::TensorData* k = d.g.node(d.constant).attribute("value")->as_tensor();
  EXPECT_EQ(k->dtype, DataType::Float16);
  EXPECT_EQ(halves(k->data), (std::vector<uint16_t>{0x3e00}));

  const ir::Graph& body = d.g.subgraphs.at(ir::SubgraphKey{d.loop, "body"});
  body.values.for_each([](const ir::Value& v) { EXPECT_EQ(v.dtype, DataType::Float16); });
  body.nodes.for_each([](const ir::Node& n) { EXPECT_EQ(*n.attribute("to")->as_int(), 10); });
}

TEST(Fp16Decode, GraphAttributesAreRewrittenRecursively) {
  ir::Graph inner;
  inner.add_value(DataType::Float32, {});
  ir::Node cast = make_node("Cast", {}, {});
  cast.attributes["to"] = ir::AttributeValue{int64_t{1}};
  inner.add_node(std::move(cast));
  ir::Node ifn = make_node("If", {}, {});
  ifn.attributes["then_branch"] = ir::AttributeValue{support::Box<ir::Graph>(inner)};
  ifn.attributes["pair"] = ir::AttributeValue{std::vector<ir::Graph>{inner, inner}};
  ifn.attributes["tensors"] = ir::AttributeValue{std::vector<ir::TensorData>{f32_tensor({2.0f})}};
  rewrite_node_to_fp16(ifn);
  auto check = [](const ir::Graph& g) {
    g.values.for_each([](const ir::Value& v) { EXPECT_EQ(v.dtype, DataType::Float16); });
    g.nodes.for_each([](const ir::Node& n) { EXPECT_EQ(*n.attribute("to")->as_int(), 10); });
  };
  check(*ifn.attribute("then_branch")->as_graph());
  for (const ir::Graph& g : std::get<std::vector<ir::Graph>>(ifn.attribute("pair")->v)) check(g);
  EXPECT_EQ(std::get<std::vector<ir::TensorData>>(ifn.attribute("tensors")->v)[0].dtype, DataType::Float16);
}

TEST(Fp16Decode, ConversionEdgesAndTrailingBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {{65520.0f, 0x7c00}, {65504.0f, 0x7bff}, {1.0e-8f, 0x0000}, {-1.0e-8f, 0x8000},
               {-inf, 0xfc00},     {1.0f, 0x3c00},     {5.9604645e-8f, 0x0001}, {-2.5f, 0xc100}};
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.in);
  std::vector<uint8_t> raw(in.size() * 4 + 3, 0xff);  // three stray bytes at the end
  std::memcpy(raw.data(), in.data(), in.size() * 4);
  std::vector<uint16_t> out = halves(convert_f32_bytes_to_f16(raw));
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << cases[i].in;

  uint32_t nan_bits = 0x7fa00001;  // signalling NaN with a payload
  uint16_t h = halves(convert_f32_bytes_to_f16(f32_bytes({std::bit_cast<float>(nan_bits)}).span()))[0];
  EXPECT_EQ(h & 0x7c00, 0x7c00);
  EXPECT_NE(h & 0x0200, 0);  // quiet
}

TEST(Fp16Decode, VectorAndScalarConversionsAgree) {
  // Lengths around the staging block and the vector width, unaligned start.
  std::vector<float> values(2100);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = std::ldexp(static_cast<float>(i % 97) - 48.3f, static_cast<int>(i % 40) - 25);
  std::vector<uint8_t> raw(values.size() * 4 + 1);
  std::memcpy(raw.data() + 1, values.data(), values.size() * 4);
  std::span<const uint8_t> shifted(raw.data() + 1, values.size() * 4);
  for (size_t n : {size_t{0}, size_t{7}, size_t{1024}, size_t{2100}}) {
    auto fast = convert_f32_bytes_to_f16(shifted.first(n * 4));
    support::set_isa_cap_for_testing(support::IsaTier::Scalar);
    auto slow = convert_f32_bytes_to_f16(shifted.first(n * 4));
    support::set_isa_cap_for_testing(support::detected_isa_tier());
    EXPECT_EQ(fast, slow) << n;
  }
}

}  // namespace
}  // namespace dovra::session
