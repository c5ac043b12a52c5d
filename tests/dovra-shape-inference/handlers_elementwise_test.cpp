#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {


struct TypeCase {
  const char* what;
  TestNode node;
  std::optional<TensorType> expected;  // none: output 0 stays unknown
};

TEST(ElementwiseHandlersTest, OutputTypes) {
  const TypeCase cases[] = {
      {"trailing broadcast", {"Add", {typed(F32, consts({2, 3})), typed(F32, consts({3}))}}, tt(F32, consts({2, 3}))},
      {"leading axes added", {"Add", {typed(F32, consts({2, 3})), typed(F32, consts({4, 1, 3}))}},
       tt(F32, consts({4, 2, 3}))},
      {"symbol meets 1", {"Add", {typed(F32, {N}), typed(F32, consts({1}))}}, tt(F32, {N})},
      {"constant wins over symbol", {"Add", {typed(F32, {N}), typed(F32, consts({5}))}}, tt(F32, consts({5}))},
      {"input 0's element type, input 1's not checked", {"Mul", {typed(DataType::Int32, {}), typed(I64, {})}},
       tt(DataType::Int32, {})},
      {"integer exponent", {"Pow", {typed(F32, consts({2})), typed(I64, {})}}, tt(F32, consts({2}))},
      {"one operand unknown", {"Sub", {typed(F32, consts({2})), unknown()}}, std::nullopt},
      {"one input only", {"Add", {typed(F32, consts({2}))}}, std::nullopt},
      {"comparison is bool", {"Equal", {typed(I64, consts({2, 1})), typed(F32, consts({3}))}},
       tt(DataType::Bool, consts({2, 3}))},
      {"comparison with unknown operand", {"Equal", {typed(I64, consts({2})), unknown()}}, std::nullopt},
      {"IsNaN", {"IsNaN", {typed(DataType::Float16, consts({2, 5}))}}, tt(DataType::Bool, consts({2, 5}))},
      {"Not", {"Not", {typed(DataType::Bool, {N})}}, tt(DataType::Bool, {N})},
      {"bitwise not keeps its type", {"BitwiseNot", {typed(DataType::Uint8, {N})}}, tt(DataType::Uint8, {N})},
      {"Clip ignores its bounds", {"Clip", {typed(F32, {N, c(3)}), unknown(), unknown()}}, tt(F32, {N, c(3)})},
      {"unary of unknown", {"Relu", {unknown()}}, std::nullopt},
      {"unary without inputs", {"Relu", {}}, std::nullopt},
      {"contrib activation", {"FastGelu", {typed(DataType::Float16, {N}), typed(DataType::Float16, {})}, {}, 1, 1,
                              "com.microsoft"},
       tt(DataType::Float16, {N})},
      {"ReverseSequence", {"ReverseSequence", {typed(F32, consts({4, 2})), typed(I64, consts({2}))}},
       tt(F32, consts({4, 2}))},
      // An operand of unknown rank could add axes: it is not a scalar.
      {"variadic with an operand of unknown rank", {"Sum", {typed(F32, consts({2, 1})), unknown(), typed(I64, consts({3}))}},
       std::nullopt},
      {"variadic skips an absent slot",
       {"Sum", {typed(F32, consts({2, 1})), unknown(), typed(I64, consts({3}))}, {}, 1, 21, "", false, {1}},
       tt(F32, consts({2, 3}))},
      {"variadic element type from first known", {"Max", {typed(I64, consts({3})), typed(F32, consts({1}))}},
       tt(I64, consts({3}))},
      {"variadic all unknown", {"Mean", {unknown(), unknown()}}, std::nullopt},
      {"Where takes X's type", {"Where", {typed(DataType::Bool, consts({1})), typed(I64, consts({2, 3})), typed(F32, consts({3}))}},
       tt(I64, consts({2, 3}))},
      {"Where condition broadcasts last", {"Where", {typed(DataType::Bool, consts({4, 1, 1})), typed(F32, consts({3})), typed(F32, consts({2, 1}))}},
       tt(F32, consts({4, 2, 3}))},
      {"Where with Y unknown", {"Where", {typed(DataType::Bool, consts({1})), typed(I64, consts({2, 3})), unknown()}},
       std::nullopt},
  };
  for (const TypeCase& k : cases) {
    SCOPED_TRACE(k.what);
    const HandlerRun r = run_handler(k.node);
    ASSERT_FALSE(r.error) << r.error_text();
    EXPECT_EQ(r.type(), k.expected);
    EXPECT_TRUE(r.fresh.empty());
  }
}

TEST(ElementwiseHandlersTest, DifferentConstantsFailOnlyWhenStrict) {
  const TestNode nodes[] = {
      {"Add", {typed(F32, consts({2})), typed(F32, consts({3}))}},
      {"Less", {typed(F32, consts({2})), typed(F32, consts({3}))}},
      {"Sum", {typed(F32, consts({2})), typed(F32, {}), typed(F32, consts({3}))}},
      {"Where", {typed(DataType::Bool, consts({2})), typed(F32, consts({3})), typed(F32, consts({1}))}},
  };
  for (TestNode tn : nodes) {
    SCOPED_TRACE(tn.op);
    const HandlerRun relaxed = run_handler(tn);
    ASSERT_FALSE(relaxed.error) << relaxed.error_text();
    EXPECT_EQ(relaxed.type()->shape, Shape{fresh(0)});
    tn.strict = true;
    const HandlerRun strict = run_handler(tn);
    EXPECT_EQ(strict.error_text(), "op `" + tn.op + "`: incompatible broadcast dims 2 and 3");
    EXPECT_FALSE(strict.type());
  }
}

// Contents of two operands through the arithmetic operators.
struct ValuesCase {
  const char* what;
  std::string op;
  std::vector<std::optional<ShapeData>> operands;
  std::optional<ShapeData> expected;
};

ShapeData ivec(std::vector<DimExpr> v, DataType t = I64) { return ShapeData::vector(t, std::move(v)); }
ShapeData iscalar(DimExpr v, DataType t = I64) { return ShapeData::scalar(t, std::move(v)); }

TEST(ElementwiseHandlersTest, KnownValuesArithmetic) {
  const ValuesCase cases[] = {
      {"scalar max", "Max", {iscalar(c(3)), iscalar(c(7))}, iscalar(c(7))},
      {"three operands carry nothing", "Max", {iscalar(c(3)), iscalar(c(7)), iscalar(c(1))}, std::nullopt},
      {"symbolic vector times scalar", "Mul", {ivec({N, c(3)}), iscalar(c(2), DataType::Int32)}, ivec({c(2) * N, c(6)})},
      {"scalar minus vector keeps order", "Sub", {iscalar(c(10)), ivec({c(1), c(2)})}, ivec({c(9), c(8)})},
      {"exact division", "Div", {ivec({c(8), c(12)}), iscalar(c(4))}, ivec({c(2), c(3)})},
      {"one inexact element", "Div", {ivec({c(6), c(8)}), iscalar(c(4))}, std::nullopt},
      {"symbolic division", "Div", {ivec({c(6) * N}), iscalar(c(3))}, ivec({c(2) * N})},
      {"vector lengths differ", "Sub", {ivec({c(5), c(7)}), ivec({c(1), c(2), c(3)})}, std::nullopt},
      {"equal-length vectors", "Add", {ivec({N, c(1)}), ivec({M, c(2)})}, ivec({N + M, c(3)})},
      {"min of a symbol", "Min", {iscalar(N), iscalar(c(3))}, std::nullopt},
      {"max of constants", "Max", {ivec({c(-2), c(9)}), iscalar(c(5))}, ivec({c(5), c(9)})},
      {"Pow never", "Pow", {iscalar(c(2)), iscalar(c(3))}, std::nullopt},
      {"Mod never", "Mod", {iscalar(c(7)), iscalar(c(3))}, std::nullopt},
      {"Sum never", "Sum", {iscalar(c(7)), iscalar(c(3))}, std::nullopt},
      {"empty vectors, any operator", "BitwiseAnd", {ivec({}), ivec({})}, ivec({})},
      {"float contents", "Add", {ShapeData::float_vector(F32, {1.0}), ivec({c(1)})}, std::nullopt},
      {"one operand unknown", "Add", {iscalar(c(1)), std::nullopt}, std::nullopt},
      {"empty scalar record", "Add", {ShapeData{{}, {}, std::nullopt, I64}, iscalar(c(1))}, std::nullopt},
      {"overflow is carried as such", "Mul", {iscalar(c(INT64_MAX)), iscalar(c(2))}, iscalar(DimExpr::overflowed())},
  };
  for (const ValuesCase& k : cases) {
    SCOPED_TRACE(k.what);
    TestNode tn{k.op, {}};
    // Contents alone: no input type is known, so only the contents flow.
    for (const auto& d : k.operands) tn.inputs.push_back(InferredValue{std::nullopt, d, std::nullopt});
    const HandlerRun r = run_handler(tn);
    ASSERT_FALSE(r.error) << r.error_text();
    EXPECT_FALSE(r.type());
    EXPECT_EQ(r.values(), k.expected);
  }
}

TEST(ElementwiseHandlersTest, BroadcastFailureWritesNoValues) {
  TestNode tn{"Add", {with_values(typed(I64, consts({2})), ivec({c(1), c(2)})),
                        with_values(typed(I64, consts({3})), ivec({c(1), c(2), c(3)}))}};
  tn.strict = true;
  const HandlerRun r = run_handler(tn);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.values());
}

TEST(ElementwiseHandlersTest, NodeWithoutOutputsSucceeds) {
  TestNode tn{"Add", {with_values(typed(I64, {}), iscalar(c(1))), with_values(typed(I64, {}), iscalar(c(2)))}};
  tn.outputs = 0;
  const HandlerRun r = run_handler(tn);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.outputs.empty());
}

}  // namespace
}  // namespace dovra::shape_inference::testing
