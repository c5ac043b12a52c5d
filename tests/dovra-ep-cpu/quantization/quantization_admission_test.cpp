// The quantisation family's admission through the provider: QLinearMatMul's
// type and shape rules, and the Q/DQ refusals of unhonoured attributes and
// element types, named after the node.
#include <gtest/gtest.h>

#include "dovra-ep-cpu/cpu_provider.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using ir::Dim;
using Shape = std::vector<Dim>;

std::string admit(const ir::Node& n, uint64_t opset, std::vector<Shape> shapes, std::vector<DT> types) {
  static auto p = cpu_provider_new();
  auto o = p->compile_kernel(n, opset, shapes, types, {});
  return o.is_err() ? o.error() : "<admitted>";
}

ir::Node node(const char* op, std::string name = "") {
  ir::Node n;
  n.op_type = op;
  n.name = std::move(name);
  n.outputs.resize(op == std::string("DynamicQuantizeLinear") ? 3 : 1);
  return n;
}

Shape dims(std::initializer_list<uint64_t> v) {
  Shape s;
  for (uint64_t d : v) s.push_back(Dim::fixed(d));
  return s;
}

TEST(QuantizationAdmission, QLinearMatMul) {
  const std::vector<DT> u8s{DT::Uint8, DT::Float32, DT::Uint8, DT::Uint8,
                            DT::Float32, DT::Uint8, DT::Float32, DT::Uint8};
  auto with = [&](size_t i, DT t) {
    auto v = u8s;
    v[i] = t;
    return v;
  };
  auto shapes = [](Shape a, Shape b) {
    return std::vector<Shape>{a, {}, {}, b, {}, {}, {}, {}};
  };
  const Dim s = Dim::symbolic(ir::SymbolId{5});
  const struct {
    std::vector<Shape> shapes;
    std::vector<DT> types;
    std::string want;
  } cases[] = {
      {{}, {}, "<admitted>"},
      {{}, {DT::Uint8}, "QLinearMatMul requires 8 inputs, got 1"},
      {{}, with(3, DT::Int32), "QLinearMatMul: B must have Int8 or Uint8 dtype, got Int32"},
      {{}, with(2, DT::Int8), "QLinearMatMul: a_zero_point dtype Int8 must match input dtype Uint8"},
      {{}, with(6, DT::Float16), "QLinearMatMul: scale input 6 must be Float32, got Float16"},
      {{dims({2, 3})}, u8s, "QLinearMatMul requires 8 input shapes, got 1"},
      {shapes(dims({2, 3, 4}), dims({5, 4, 6})), u8s, "QLinearMatMul: batch dimensions are not provably broadcastable"},
      {shapes(dims({2, 3, 4}), dims({1, 4, 6})), u8s, "<admitted>"},
      {shapes(dims({3, 4}), dims({5, 6})), u8s, "QLinearMatMul: inner dimensions are not provably equal"},
      {shapes({Dim::fixed(3), s}, {s, Dim::fixed(2)}), u8s, "<admitted>"},
      {shapes({Dim::fixed(3), s}, dims({4, 2})), u8s, "QLinearMatMul: inner dimensions are not provably equal"},
      {shapes({s, Dim::fixed(3), Dim::fixed(4)}, dims({2, 4, 6})), u8s,
       "QLinearMatMul: batch dimensions are not provably broadcastable"},
      {{dims({3, 4}), dims({1, 3}), dims({1, 3}), dims({4, 2}), {}, {}, {}, {}}, u8s,
       "QLinearMatMul: invalid a scale/zero-point shape"},
      {{dims({3, 4}), {}, {}, dims({4, 2}), {}, {}, {}, dims({1})}, u8s,
       "QLinearMatMul: y_scale and y_zero_point shapes must match"},
      {{dims({3, 4}), {}, {}, dims({4, 2}), {}, {}, dims({2}), dims({2})}, u8s,
       "QLinearMatMul: output scale and zero point must be scalar"},
  };
  for (const auto& c : cases) EXPECT_EQ(admit(node("QLinearMatMul"), 21, c.shapes, c.types), c.want);
}

TEST(QuantizationAdmission, QuantizeAndDequantize) {
  ir::Node sat = node("QuantizeLinear", "q3");
  sat.attributes["saturate"] = ir::AttributeValue{int64_t{0}};
  EXPECT_EQ(admit(sat, 21, {}, {}),
            "kernel execution failed: QuantizeLinear node 'q3': attribute 'saturate' = 0 is not supported");
  ir::Node dtype = node("QuantizeLinear");
  dtype.attributes["output_dtype"] = ir::AttributeValue{int64_t{3}};
  EXPECT_EQ(admit(dtype, 21, {}, {}),
            "kernel execution failed: QuantizeLinear: attribute 'output_dtype' = 3 is not supported");
  EXPECT_EQ(admit(node("QuantizeLinear", "q"), 21, {}, {DT::Float32, DT::Float32, DT::Int4}),
            "QuantizeLinear node 'q': input 2 has element type Int4; supported are Uint8, Int8 and "
            "Int32 quantized values with Float32, Float16 and BFloat16 scales");
  EXPECT_EQ(admit(node("DequantizeLinear", "d"), 21, {}, {DT::Uint16, DT::Float32}),
            "DequantizeLinear node 'd': input 0 has element type Uint16; supported are Uint8, Int8 "
            "and Int32 quantized values with Float32, Float16 and BFloat16 scales");
  EXPECT_EQ(admit(node("DequantizeLinear", "d"), 21, {}, {DT::Int8, DT::Float32, DT::Uint8}),
            "DequantizeLinear node 'd': zero_point dtype Uint8 must match input dtype Int8");
  EXPECT_EQ(admit(node("DequantizeLinear"), 25, {}, {DT::Int32, DT::Float16, DT::Int32}), "<admitted>");
  EXPECT_EQ(admit(node("QuantizeLinear"), 10, {}, {DT::BFloat16, DT::Float32}), "<admitted>");
}

}  // namespace
}  // namespace dovra::ep_cpu
