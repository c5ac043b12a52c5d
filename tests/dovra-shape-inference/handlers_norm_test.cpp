// Normalisation, softmax, GroupQueryAttention and the Reduce operators.
#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {

const DimExpr A = s(3), B = s(4), C = s(5);

// The types expected of each output slot; none: the slot stays unknown.
struct OutputsCase {
  const char* what;
  TestNode node;
  std::vector<std::optional<TensorType>> outputs;
  size_t fresh_symbols = 0;
};

void check(const OutputsCase& k) {
  SCOPED_TRACE(k.what);
  TestNode node = k.node;
  node.outputs = k.outputs.size();
  const HandlerRun r = run_handler(node);
  ASSERT_FALSE(r.error) << r.error_text();
  for (size_t i = 0; i < k.outputs.size(); ++i) EXPECT_EQ(r.type(i), k.outputs[i]) << "output " << i;
  EXPECT_EQ(r.fresh.size(), k.fresh_symbols);
}

void check_error(const TestNode& node, const std::string& error) {
  const HandlerRun r = run_handler(node);
  EXPECT_EQ(r.error_text(), error);
  EXPECT_FALSE(r.type()) << error;
}

const InferredValue kX = typed(F32, {c(2), B, c(8)});
const std::optional<TensorType> kNone;

TEST(NormHandlersTest, CopiesAndLayerNorms) {
  auto ln = [](Attrs attrs, std::string domain = "") {
    return TestNode{"LayerNormalization", {kX, unknown()}, std::move(attrs), 3, 17, std::move(domain)};
  };
  const TensorType x = *kX.tensor;
  const OutputsCase cases[] = {
      {"softmax", {"Softmax", {kX}}, {x}},
      {"softmax of unknown", {"Softmax", {unknown()}}, {kNone}},
      {"batch norm writes only output 0", {"BatchNormalization", {kX}, {}, 1, 15}, {x, kNone, kNone}},
      {"rotary embedding", {"RotaryEmbedding", {kX}, {}, 1, 23}, {x}},
      {"layer norm, default axis", ln({}), {x, tt(F32, {c(2), B, c(1)}), tt(F32, {c(2), B, c(1)})}},
      {"layer norm, axis 1", ln({{"axis", int_attr(1)}}), {x, tt(F32, consts({2, 1, 1})), tt(F32, consts({2, 1, 1}))}},
      {"layer norm, axis 0", ln({{"axis", int_attr(0)}}), {x, tt(F32, consts({1, 1, 1})), tt(F32, consts({1, 1, 1}))}},
      {"layer norm, axis -3", ln({{"axis", int_attr(-3)}}), {x, tt(F32, consts({1, 1, 1})), tt(F32, consts({1, 1, 1}))}},
      {"layer norm, float axis counts as absent", ln({{"axis", float_attr(0)}}),
       {x, tt(F32, {c(2), B, c(1)}), tt(F32, {c(2), B, c(1)})}},
      {"contrib layer norm", ln({}, "com.microsoft"), {x, tt(F32, {c(2), B, c(1)}), tt(F32, {c(2), B, c(1)})}},
      {"simplified layer norm of a scalar", {"SimplifiedLayerNormalization", {typed(F32, {})}, {}, 2},
       {tt(F32, {}), tt(F32, {})}},
      {"skip layer norm keeps float32 statistics", {"SkipLayerNormalization", {typed(F16, {A, B, c(768)})}, {}, 1, 1, "com.microsoft"},
       {tt(F16, {A, B, c(768)}), tt(F32, {A, B, c(1)}), tt(F32, {A, B, c(1)}), tt(F16, {A, B, c(768)})}},
      {"skip simplified layer norm keeps float32 statistics",
       {"SkipSimplifiedLayerNormalization", {typed(F16, consts({2, 8}))}, {}, 1, 1, "com.microsoft"},
       {tt(F16, consts({2, 8})), tt(F32, consts({2, 1})), tt(F32, consts({2, 1})), tt(F16, consts({2, 8}))}},
      {"skip simplified layer norm", {"SkipSimplifiedLayerNormalization", {kX}, {}, 1, 1, "com.microsoft"},
       {x, tt(F32, {c(2), B, c(1)})}},
      {"rms norm takes the scale's type", {"RMSNormalization", {typed(F16, consts({2, 4})), typed(F32, consts({4}))}, {}, 1, 23},
       {tt(F32, consts({2, 4}))}},
      {"rms norm, unknown scale", {"RMSNormalization", {typed(F16, consts({2, 4})), unknown()}, {}, 1, 23}, {kNone}},
      {"mean variance normalization", {"MeanVarianceNormalization", {kX}}, {x}},
  };
  for (const OutputsCase& k : cases) check(k);
  // An axis outside the rank is refused rather than clamped onto the last
  // (or first) axis, which would normalise over axes the model never named.
  check_error(ln({{"axis", int_attr(3)}}), "op `LayerNormalization`: axis 3 is out of range for rank 3");
  check_error(ln({{"axis", int_attr(-4)}}), "op `LayerNormalization`: axis -4 is out of range for rank 3");
  check_error(ln({{"axis", int_attr(INT64_MIN)}}),
              "op `LayerNormalization`: axis -9223372036854775808 is out of range for rank 3");
}

// The statistics outputs have the type "stash_type" names, float32 by
// default, whatever X's element type is.
TEST(NormHandlersTest, StatisticsTakeTheStashType) {
  const InferredValue x16 = typed(F16, consts({2, 8}));
  auto norm = [&](std::string op, Attrs attrs, std::string domain = "") {
    return TestNode{std::move(op), {x16, unknown()}, std::move(attrs), 3, 17, std::move(domain)};
  };
  const TensorType y = tt(F16, consts({2, 8}));
  auto stats = [](DataType t) { return tt(t, consts({2, 1})); };
  const OutputsCase cases[] = {
      {"layer norm, default", norm("LayerNormalization", {}), {y, stats(F32), stats(F32)}},
      {"layer norm, stash_type 1", norm("LayerNormalization", {{"stash_type", int_attr(1)}}), {y, stats(F32), stats(F32)}},
      {"layer norm, stash_type double", norm("LayerNormalization", {{"stash_type", int_attr(11)}}),
       {y, stats(F64), stats(F64)}},
      {"layer norm, stash_type no element type", norm("LayerNormalization", {{"stash_type", int_attr(0)}}),
       {y, stats(F32), stats(F32)}},
      {"contrib layer norm", norm("LayerNormalization", {}, "com.microsoft"), {y, stats(F32), stats(F32)}},
      {"simplified layer norm", norm("SimplifiedLayerNormalization", {}), {y, stats(F32), stats(F32)}},
      {"contrib simplified layer norm", norm("SimplifiedLayerNormalization", {}, "com.microsoft"),
       {y, stats(F32), stats(F32)}},
  };
  for (const OutputsCase& k : cases) check(k);
}

TEST(NormHandlersTest, GroupQueryAttention) {
  const Attrs heads = {{"num_heads", int_attr(16)}, {"kv_num_heads", int_attr(4)}};
  auto gqa = [&](std::vector<InferredValue> inputs, std::vector<size_t> absent = {}, Attrs attrs = {}) {
    TestNode n{"GroupQueryAttention", std::move(inputs), attrs.empty() ? heads : attrs, 3, 1, "com.microsoft"};
    n.absent = std::move(absent);
    return n;
  };
  const InferredValue q = typed(F16, {A, B, c(2048)});
  const InferredValue k = typed(F16, {A, B, c(512)});
  const InferredValue past = typed(F16, {A, c(4), c(10), c(128)});
  auto total = [](ShapeData d) { return with_values(typed(I64, {}), std::move(d)); };
  auto inputs = [&](std::optional<InferredValue> total_len) {
    std::vector<InferredValue> in{q, k, k, past, past, typed(DataType::Int32, {A})};
    if (total_len) in.push_back(*total_len);
    return in;
  };
  auto present = [](DimExpr len) { return tt(F16, {A, c(4), std::move(len), c(128)}); };
  const TensorType out0 = *q.tensor;
  const OutputsCase cases[] = {
      {"packed", gqa({typed(F16, {A, B, c(3072)})}), {tt(F16, {A, B, c(2048)}), present(fresh(0)), present(fresh(0))}, 1},
      {"packed, undivisible hidden size", gqa({typed(F16, {A, B, c(100)})}),
       {tt(F16, {A, B, DimExpr::overflowed()}), tt(F16, {A, c(4), fresh(0), DimExpr::overflowed()})}, 1},
      {"separate, past longer", gqa(inputs(total(ShapeData::scalar(I64, c(8))))), {out0, present(c(10)), present(c(10))}},
      {"separate, total longer", gqa(inputs(total(ShapeData::scalar(I64, c(12))))), {out0, present(c(12))}},
      {"separate, 1-D total", gqa(inputs(total(ShapeData::vector(I64, {c(12)})))), {out0, present(fresh(0))}, 1},
      {"separate, no total", gqa(inputs(std::nullopt)), {out0, present(fresh(0))}, 1},
      {"separate, unknown key", gqa({q, unknown()}), {kNone, kNone}},
      {"no heads", gqa({q, k}, {}, {{"num_heads", int_attr(0)}, {"kv_num_heads", int_attr(4)}}), {kNone}},
      {"rank-4 query", gqa({typed(F16, {A, B, c(16), c(128)})}), {kNone}},
  };
  for (const OutputsCase& c : cases) check(c);
}

TEST(NormHandlersTest, Reduce) {
  const InferredValue x = typed(F32, {A, B, C});
  auto reduce = [&](const char* op, Attrs attrs, std::vector<InferredValue> more = {}, uint64_t opset = 17) {
    std::vector<InferredValue> in{x};
    in.insert(in.end(), more.begin(), more.end());
    return TestNode{op, std::move(in), std::move(attrs), 1, opset};
  };
  const OutputsCase cases[] = {
      {"everything", reduce("ReduceSum", {}), {tt(F32, consts({1, 1, 1}))}},
      {"everything, dropped", reduce("ReduceSum", {{"keepdims", int_attr(0)}}), {tt(F32, {})}},
      {"no axes is identity", reduce("ReduceSum", {{"noop_with_empty_axes", int_attr(1)}}), {tt(F32, {A, B, C})}},
      {"empty axes is identity", reduce("ReduceMean", {{"axes", ints_attr({})}, {"noop_with_empty_axes", int_attr(1)}}),
       {tt(F32, {A, B, C})}},
      {"empty axes", reduce("ReduceMean", {{"axes", ints_attr({})}}), {tt(F32, consts({1, 1, 1}))}},
      {"axes attribute", reduce("ReduceL2", {{"axes", ints_attr({0, -1})}, {"keepdims", int_attr(0)}}), {tt(F32, {B})}},
      {"unknown axes input", reduce("ReduceMax", {}, {typed(I64, consts({1}))}, 18), {kNone}},
      {"known axes input", reduce("ReduceMax", {}, {int_vector(consts({-1}))}, 18), {tt(F32, {A, B, c(1)})}},
      {"an axis named twice", reduce("ReduceMax", {}, {int_vector(consts({1, -2}))}, 18), {tt(F32, {A, c(1), C})}},
      {"the attribute wins over the input", reduce("ReduceProd", {{"axes", ints_attr({0})}}, {typed(I64, consts({1}))}),
       {tt(F32, {c(1), B, C})}},
      {"scalar", {"ReduceLogSumExp", {typed(F32, {})}, {{"axes", ints_attr({-1})}}}, {tt(F32, {})}},
      {"unknown input", {"ReduceSumSquare", {unknown()}}, {kNone}},
  };
  for (const OutputsCase& k : cases) check(k);
  check_error(reduce("ReduceL2", {{"axes", ints_attr({3})}}), "op `ReduceL2`: axis 3 is out of range for rank 3");
  check_error(reduce("ReduceMin", {}, {int_vector(consts({0, -9}))}, 18),
              "op `ReduceMin`: axis -9 is out of range for rank 3");
  check_error({"ReduceL1", {typed(F32, {})}, {{"axes", ints_attr({1})}}}, "op `ReduceL1`: axis 1 is out of range for rank 0");
}

}  // namespace
}  // namespace dovra::shape_inference::testing
