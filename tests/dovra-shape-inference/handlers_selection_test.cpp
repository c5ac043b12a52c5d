// The selection handlers: content-dependent extents become fresh symbols,
// everything shapes and attributes decide stays exact.
#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {


InferredValue int_scalar(DimExpr v) { return with_values(typed(I64, {}), ShapeData::scalar(I64, std::move(v))); }

struct Case {
  const char* what;
  TestNode node;
  std::vector<std::optional<TensorType>> outputs;  // every output in order
  size_t fresh_symbols = 0;
};

void check(const Case& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  ASSERT_EQ(r.outputs.size(), k.outputs.size());
  for (size_t i = 0; i < k.outputs.size(); ++i) EXPECT_EQ(r.type(i), k.outputs[i]) << "output " << i;
  EXPECT_EQ(r.fresh.size(), k.fresh_symbols);
}

struct ErrorCase {
  TestNode node;
  std::string error;
  size_t fresh_symbols = 0;  // drawn before the check failed
};

void check(const ErrorCase& k) {
  const HandlerRun r = run_handler(k.node);
  EXPECT_EQ(r.error_text(), k.error);
  EXPECT_FALSE(r.type()) << k.error;
  EXPECT_EQ(r.fresh.size(), k.fresh_symbols) << k.error;
}

TEST(SelectionHandlersTest, ArgReductionsAndTopK) {
  const InferredValue x234 = x({2, 3, 4});
  const Case cases[] = {
      {"argmax without keepdims", {"ArgMax", {x234}, {{"axis", int_attr(-1)}, {"keepdims", int_attr(0)}}}, {tt(I64, consts({2, 3}))}},
      {"argmin keeps the axis", {"ArgMin", {x234}, {{"axis", int_attr(1)}}, 1, 11}, {tt(I64, consts({2, 1, 4}))}},
      {"keepdims of another kind", {"ArgMax", {x234}, {{"keepdims", float_attr(0)}}}, {tt(I64, consts({1, 3, 4}))}},
      {"scalar input", {"ArgMin", {typed(F32, {})}}, {std::nullopt}},
      {"topk attribute", {"TopK", {x({8, 10})}, {{"k", int_attr(5)}}, 2, 1}, {tt(F32, consts({8, 5})), tt(I64, consts({8, 5}))}},
      {"topk input", {"TopK", {typed(I32, {N, c(10)}), int_vector({c(3)})}, {{"axis", int_attr(0)}}, 2, 11},
       {tt(I32, consts({3, 10})), tt(I64, consts({3, 10}))}},
      {"topk scalar k", {"TopK", {x({8, 10}), int_scalar(c(0))}, {}, 2, 10}, {tt(F32, consts({8, 0})), tt(I64, consts({8, 0}))}},
      {"topk unknown k", {"TopK", {x({8, 10}), typed(I64, consts({1}))}, {}, 2, 11},
       {tt(F32, {c(8), fresh(0)}), tt(I64, {c(8), fresh(0)})}, 1},
      {"topk symbolic k", {"TopK", {x({8, 10}), int_vector({N})}, {}, 2, 11}, {tt(F32, {c(8), fresh(0)}), tt(I64, {c(8), fresh(0)})}, 1},
      {"topk negative k", {"TopK", {x({8, 10})}, {{"k", int_attr(-2)}}, 2, 1}, {tt(F32, {c(8), fresh(0)}), tt(I64, {c(8), fresh(0)})}, 1},
      {"topk scalar input", {"TopK", {typed(F32, {}), int_vector({c(1)})}, {}, 2}, {std::nullopt, std::nullopt}},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"ArgMax", {x234}, {{"axis", int_attr(3)}}}, "op `ArgMax`: axis 3 is out of range for rank 3"},
      {{"ArgMin", {x234}, {{"axis", int_attr(INT64_MIN)}}}, "op `ArgMin`: axis -9223372036854775808 is out of range for rank 3"},
      {{"TopK", {x234, int_vector({c(1)})}, {{"axis", int_attr(-4)}}, 2}, "op `TopK`: axis -4 is out of range for rank 3"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(SelectionHandlersTest, TwoTopKWithUnknownKGetDifferentSymbols) {
  // Within one inference run the counter moves on, so two unknown counts
  // can never be taken for equal.
  ir::Node node;
  node.op_type = "TopK";
  node.inputs = {ir::ValueId(0), ir::ValueId(1)};
  const OpsetImports opsets{{"", 11}};
  InferenceState state(kInferenceSymbolBase);
  const ShapeHandler h = default_registry().lookup("", "TopK", 11);
  ASSERT_NE(h, nullptr);
  std::vector<DimExpr> extents;
  for (int i = 0; i < 2; ++i) {
    InferContext ctx(node, {x({8, 10}), typed(I64, consts({1}))}, 2, opsets, state, false);
    ASSERT_TRUE(h(ctx));
    extents.push_back(ctx.outputs[0].tensor->shape->back());
  }
  EXPECT_NE(extents[0], extents[1]);
}

TEST(SelectionHandlersTest, CountingOperators) {
  const InferredValue indices = typed(I64, consts({2, 3}));
  const InferredValue depth10 = int_scalar(c(10));
  const InferredValue values = typed(F32, consts({2}));
  const Case cases[] = {
      {"nonzero", {"NonZero", {x({4, 5})}}, {tt(I64, {c(2), fresh(0)})}, 1},
      {"nonzero of a scalar", {"NonZero", {typed(F32, {})}}, {tt(I64, {c(0), fresh(0)})}, 1},
      {"nms with unknown inputs", {"NonMaxSuppression", {unknown(), unknown()}}, {tt(I64, {fresh(0), c(3)})}, 1},
      {"one-hot last axis", {"OneHot", {indices, depth10, values}}, {tt(F32, consts({2, 3, 10}))}},
      {"one-hot first axis", {"OneHot", {indices, depth10, values}, {{"axis", int_attr(0)}}}, {tt(F32, consts({10, 2, 3}))}},
      {"one-hot symbolic depth", {"OneHot", {indices, int_scalar(N), values}, {{"axis", int_attr(2)}}}, {tt(F32, {c(2), c(3), N})}},
      {"one-hot depth unknown", {"OneHot", {indices, typed(I64, {}), values}}, {tt(F32, {c(2), c(3), fresh(0)})}, 1},
      {"one-hot symbolic values length", {"OneHot", {indices, depth10, typed(F32, {N})}}, {tt(F32, consts({2, 3, 10}))}},
      {"one-hot two inputs", {"OneHot", {indices, depth10}}, {std::nullopt}},
      {"compress flat", {"Compress", {x({3, 4}), typed(BOOL, consts({5}))}}, {tt(F32, {fresh(0)})}, 1},
      {"compress axis", {"Compress", {x({3, 4}), unknown()}, {{"axis", int_attr(1)}}}, {tt(F32, {c(3), fresh(0)})}, 1},
      {"unique flat", {"Unique", {x({6})}, {}, 4},
       {tt(F32, {fresh(0)}), tt(I64, {fresh(0)}), tt(I64, consts({6})), tt(I64, {fresh(0)})}, 1},
      {"unique of a matrix", {"Unique", {typed(F32, {N, c(2)})}, {}, 4},
       {tt(F32, {fresh(0)}), tt(I64, {fresh(0)}), tt(I64, {c(2) * N}), tt(I64, {fresh(0)})}, 1},
      {"unique along an axis", {"Unique", {x({6, 2})}, {{"axis", int_attr(0)}}, 4},
       {tt(F32, {fresh(0), c(2)}), tt(I64, {fresh(0)}), tt(I64, consts({6})), tt(I64, {fresh(0)})}, 1},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"OneHot", {indices, depth10, values}, {{"axis", int_attr(3)}}}, "op `OneHot`: axis 3 is outside [-3, 3)"},
      {{"OneHot", {indices, int_scalar(c(0)), values}}, "op `OneHot`: depth must be positive, found 0"},
      {{"OneHot", {indices, depth10, typed(F32, consts({3}))}}, "op `OneHot`: values length must be 2, found 3"},
      {{"OneHot", {indices, depth10, typed(F32, consts({2, 2}))}},
       "op `OneHot`: input #2 has invalid rank 2 (values must be a rank-1 tensor of length 2)"},
      {{"OneHot", {indices, int_vector({c(10)}), values}}, "op `OneHot`: input #1 has invalid rank 1 (depth must be a scalar)"},
      {{"Compress", {x({3, 4}), typed(BOOL, consts({2, 2}))}}, "op `Compress`: input #1 has invalid rank 2 (condition must be rank 1)"},
      {{"Compress", {x({3, 4})}, {{"axis", int_attr(-3)}}}, "op `Compress`: axis -3 is outside [-2, 2)"},
      {{"Unique", {x({6})}, {{"axis", int_attr(1)}}, 4}, "op `Unique`: axis 1 is out of range for rank 1", 1},
  };
  for (const ErrorCase& k : errors) check(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
