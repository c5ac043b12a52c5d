// The default registry against the full table of built-in rows: every
// (domain, operator, since-version) row, which family registrar adds it, the
// counts per registrar and per domain, and the exact order of registration.
// The table is written down once, step by step in registration order;
// families not yet built are listed as known-missing rows, a list that may
// only shrink.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// Declared weakly so this test builds before every family has landed: a
// registrar that is not linked in reads as null and is reported missing.
#define DOVRA_WEAK_REGISTRAR(name) void name(ShapeInferenceRegistry& registry) __attribute__((weak));
DOVRA_WEAK_REGISTRAR(register_custom_op_handlers)
DOVRA_WEAK_REGISTRAR(register_linalg_handlers)
DOVRA_WEAK_REGISTRAR(register_norm_handlers)
DOVRA_WEAK_REGISTRAR(register_pooling_handlers)
DOVRA_WEAK_REGISTRAR(register_selection_handlers)
DOVRA_WEAK_REGISTRAR(register_signal_handlers)
DOVRA_WEAK_REGISTRAR(register_ml_handlers)
DOVRA_WEAK_REGISTRAR(register_container_handlers)
#undef DOVRA_WEAK_REGISTRAR

namespace {

enum Step { Own, Custom, Linalg, Norm, Pooling, Selection, Signal, Ml, Container };
constexpr const char* kStepNames[] = {"own rows", "custom_op", "linalg", "norm", "pooling",
                                      "selection", "signal", "ml", "container"};
using Registrar = void (*)(ShapeInferenceRegistry&);
const Registrar kRegistrars[] = {nullptr,
                                 register_custom_op_handlers,
                                 register_linalg_handlers,
                                 register_norm_handlers,
                                 register_pooling_handlers,
                                 register_selection_handlers,
                                 register_signal_handlers,
                                 register_ml_handlers,
                                 register_container_handlers};

constexpr std::string_view MS = "com.microsoft", ML = "ai.onnx.ml", DOVRA = "pkg.dovra";

// One operator's rows of one step: each since-version is one row.
struct Rows {
  Step step;
  std::string_view domain;
  std::string_view op;
  std::vector<uint64_t> since;
};

// Several operators of one domain and step, each with the same versions.
std::vector<Rows> same(Step step, std::string_view domain, std::initializer_list<std::string_view> ops,
                       std::vector<uint64_t> since = {1}) {
  std::vector<Rows> out;
  for (std::string_view op : ops) out.push_back({step, domain, op, since});
  return out;
}

// QuantizeLinear and DequantizeLinear rows, alternating at each version.
std::vector<Rows> quantize_rows() {
  std::vector<Rows> out;
  for (uint64_t v : {10, 13, 19, 21, 23, 25})
    for (std::string_view op : {"QuantizeLinear", "DequantizeLinear"}) out.push_back({Own, "", op, {v}});
  return out;
}

std::vector<Rows> table() {
  std::vector<std::vector<Rows>> parts = {
      // Step 1: custom-domain operators.
      same(Custom, MS, {"MoE", "QMoE", "CausalConvWithState", "LinearAttention"}),
      {{Custom, "", "LinearAttention", {1}}, {Custom, "", "CausalConvWithState", {27}}},
      same(Custom, MS, {"GatherBlockQuantized", "RotaryEmbedding"}),
      same(Custom, DOVRA, {"BlockQuantizedMoE", "SparseKvGather", "IndexShare", "KvCacheCapacityAppend",
                           "VarlenAttention", "CompressedSparseAttention"}),
      same(Custom, MS, {"CompressedSparseAttention"}),
      // Step 2: elementwise.
      same(Own, "", {"Relu", "Erf", "Tanh", "Sigmoid", "Sqrt", "Exp", "Log", "Neg", "Abs", "Sin", "Cos",
                     "Reciprocal", "Softplus", "Softsign", "Floor", "Ceil", "Round", "Sign"}),
      same(Own, "", {"Acos", "Asin", "Atan", "Tan"}, {7}),
      same(Own, "", {"Acosh", "Asinh", "Atanh", "Cosh", "Sinh"}, {9}),
      same(Own, "", {"Clip", "Elu", "HardSigmoid", "LeakyRelu"}),
      {{Own, "", "Selu", {6}}, {Own, "", "ThresholdedRelu", {10}}, {Own, "", "Shrink", {9}}, {Own, "", "Celu", {12}},
       {Own, "", "HardSwish", {14}}, {Own, "", "Mish", {18}}, {Own, "", "Hardmax", {13}},
       {Own, "", "LpNormalization", {1}}, {Own, "", "GroupNormalization", {18, 21}}, {Own, "", "Gelu", {20}},
       {Own, "", "Swish", {24}}},
      same(Own, "", {"Add", "Sub", "Mul", "Div", "Pow"}),
      {{Own, "", "Mod", {10}}, {Own, "", "BitShift", {11}}},
      same(Own, "", {"BitwiseAnd", "BitwiseOr", "BitwiseXor"}, {18}),
      {{Own, "", "PRelu", {16}}},
      same(Own, "", {"Less", "Greater", "Equal", "And", "Or", "Xor"}),
      same(Own, "", {"LessOrEqual", "GreaterOrEqual"}, {12}),
      {{Own, "", "Not", {1}}, {Own, "", "BitwiseNot", {18}}, {Own, "", "IsNaN", {9}}, {Own, "", "IsInf", {10}}},
      same(Own, "", {"Min", "Max", "Sum", "Mean", "Where"}),
      same(Own, MS, {"Gelu", "FastGelu", "BiasGelu", "QuickGelu", "Silu"}),
      // Step 3: matrix products and attention.
      {{Linalg, "", "MatMul", {1}}, {Linalg, "", "QLinearMatMul", {10}}, {Linalg, "", "Gemm", {1}},
       {Linalg, "", "Det", {11}}, {Linalg, DOVRA, "BlockQuantizedMatMul", {1}}},
      same(Linalg, MS, {"MatMulNBits", "FusedMatMul", "FusedMatMulBias", "FusedGemm", "FusedAttention"}),
      {{Linalg, "", "Attention", {23}}},
      same(Linalg, MS, {"Attention", "MultiHeadAttention"}),
      // Step 4: normalisation, softmax and reductions.
      {{Norm, "", "LayerNormalization", {1}}},
      same(Norm, MS, {"LayerNormalization", "SkipLayerNormalization", "SkipSimplifiedLayerNormalization",
                      "SimplifiedLayerNormalization"}),
      same(Norm, "", {"SimplifiedLayerNormalization", "Softmax", "LogSoftmax"}),
      {{Norm, "", "BatchNormalization", {9, 14, 15}}, {Norm, "", "InstanceNormalization", {6}},
       {Norm, "", "LRN", {1}}, {Norm, "", "MeanVarianceNormalization", {9}}, {Norm, "", "RMSNormalization", {23}},
       {Norm, "", "RotaryEmbedding", {23}}, {Norm, MS, "GroupQueryAttention", {1}}},
      same(Norm, "", {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                      "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"}),
      // Step 5: shape transforms, movement, data, cast and quantisation.
      same(Own, "", {"Transpose", "Reshape", "Flatten"}),
      {{Own, "", "Squeeze", {1, 13}}, {Own, "", "Unsqueeze", {1, 13}}, {Own, "", "Expand", {8}},
       {Own, "", "Resize", {10, 11}}},
      same(Own, "", {"Concat", "Slice", "Split", "Gather", "GatherElements"}),
      {{Own, "", "GatherND", {11, 12, 13}}, {Own, "", "Scatter", {9}}, {Own, "", "ScatterElements", {11, 13, 16}},
       {Own, "", "ScatterND", {11, 13, 16, 18}}, {Own, "", "TensorScatter", {24}}, {Own, "", "Trilu", {14}},
       {Own, "", "ReverseSequence", {10}}, {Own, "", "DepthToSpace", {1, 11, 13}},
       {Own, "", "SpaceToDepth", {1, 13}}, {Own, "", "Col2Im", {18}}, {Own, "", "CenterCropPad", {18}}},
      same(Own, "", {"Shape", "Size", "Constant", "ConstantOfShape", "Cast", "CastLike", "Identity", "Dropout"}),
      {{Own, "", "EyeLike", {9}}},
      // Quantize and dequantize alternate version by version.
      quantize_rows(),
      {{Own, "", "DynamicQuantizeLinear", {11}}},
      // Step 6: convolution, pooling, padding and grids.
      same(Pooling, "", {"Conv", "ConvTranspose", "MaxPool", "AveragePool", "LpPool", "GlobalAveragePool",
                         "GlobalMaxPool", "GlobalLpPool"}),
      {{Pooling, "", "MaxUnpool", {9, 11}}, {Pooling, "", "Pad", {1}}, {Pooling, "", "GridSample", {16}},
       {Pooling, "", "AffineGrid", {20}}},
      // Step 7: recurrent.
      same(Own, "", {"RNN", "GRU", "LSTM"}, {1, 14}),
      // Step 8: selection.
      same(Selection, "", {"ArgMax", "ArgMin"}, {1, 11, 12, 13}),
      {{Selection, "", "TopK", {1, 10, 11}}, {Selection, "", "NonZero", {9, 13}},
       {Selection, "", "NonMaxSuppression", {10}}, {Selection, "", "OneHot", {9, 11}},
       {Selection, "", "Compress", {9, 11}}, {Selection, "", "Unique", {11}}},
      // Step 9: tile, range, cumulative sum, random and einsum.
      {{Own, "", "Tile", {6}}, {Own, "", "Range", {11}}, {Own, "", "CumSum", {11, 14}}},
      same(Own, "", {"RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike"}),
      {{Own, "", "Bernoulli", {15}}, {Own, "", "Multinomial", {7}}, {Own, "", "Einsum", {12}}},
      // Step 10: signal.
      {{Signal, "", "DFT", {17, 20}}},
      same(Signal, "", {"STFT", "MelWeightMatrix", "HannWindow", "HammingWindow", "BlackmanWindow"}, {17}),
      // Step 11: losses.
      same(Own, "", {"NegativeLogLikelihoodLoss", "SoftmaxCrossEntropyLoss"}, {12}),
      // Step 12: ai.onnx.ml and text features.
      same(Ml, ML, {"ArrayFeatureExtractor", "Binarizer", "CategoryMapper", "Imputer"}),
      {{Ml, ML, "LabelEncoder", {1, 2, 4}}},
      same(Ml, ML, {"Normalizer", "Scaler"}),
      {{Ml, "", "StringNormalizer", {10}}, {Ml, "", "TfIdfVectorizer", {9}}},
      // Step 13: sequences.
      same(Container, "", {"SequenceEmpty", "SequenceConstruct", "SequenceLength", "SequenceAt", "SequenceInsert",
                           "SequenceErase", "SplitToSequence", "ConcatFromSequence"}, {11}),
  };
  std::vector<Rows> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using Row = std::tuple<std::string_view, std::string_view, uint64_t>;

// Rows of families still to come. Remove a row once it is registered.
const std::set<Row> kKnownMissing = {
    {"", "RNN", 1}, {"", "RNN", 14}, {"", "GRU", 1}, {"", "GRU", 14}, {"", "LSTM", 1}, {"", "LSTM", 14},
    {"", "Einsum", 12},
};

size_t count_rows(const std::vector<Rows>& t, auto pred) {
  size_t n = 0;
  for (const Rows& r : t)
    if (pred(r)) n += r.since.size();
  return n;
}

TEST(RegistrationTableTest, TableHoldsTheDocumentedCounts) {
  const std::vector<Rows> t = table();
  EXPECT_EQ(count_rows(t, [](const Rows&) { return true; }), 266u);
  const std::map<std::string_view, size_t> per_domain = {{"", 226}, {MS, 24}, {ML, 9}, {DOVRA, 7}};
  for (const auto& [domain, n] : per_domain)
    EXPECT_EQ(count_rows(t, [&](const Rows& r) { return r.domain == domain; }), n) << "domain " << domain;
  // Per registrar: default domain, com.microsoft, ai.onnx.ml, pkg.dovra.
  const std::map<Step, std::vector<size_t>> per_step = {
      {Own, {148, 5, 0, 0}}, {Custom, {2, 7, 0, 6}}, {Linalg, {5, 7, 0, 1}}, {Norm, {22, 5, 0, 0}},
      {Pooling, {13, 0, 0, 0}}, {Selection, {19, 0, 0, 0}}, {Signal, {7, 0, 0, 0}}, {Ml, {2, 0, 9, 0}},
      {Container, {8, 0, 0, 0}}};
  const std::string_view domains[] = {"", MS, ML, DOVRA};
  for (const auto& [step, counts] : per_step)
    for (size_t d = 0; d < 4; ++d)
      EXPECT_EQ(count_rows(t, [&](const Rows& r) { return r.step == step && r.domain == domains[d]; }), counts[d])
          << kStepNames[step] << " in domain " << domains[d];
  // No (domain, op_type, since-version) repeats.
  std::set<Row> seen;
  for (const Rows& r : t)
    for (uint64_t v : r.since) EXPECT_TRUE(seen.insert({r.domain, r.op, v}).second) << r.op << " " << v;
}

// The since-versions one registry holds for each operator of the rows,
// compared with the rows' own, less the known-missing ones.
void expect_rows(const ShapeInferenceRegistry& registry, const std::vector<Rows>& rows, const char* who) {
  std::map<std::pair<std::string_view, std::string_view>, std::vector<uint64_t>> want;
  size_t total = 0;
  for (const Rows& r : rows)
    for (uint64_t v : r.since) {
      if (kKnownMissing.contains({r.domain, r.op, v})) {
        auto got = registry.since_versions(r.domain, r.op);
        EXPECT_EQ(std::count(got.begin(), got.end(), v), 0)
            << who << ": " << r.op << " " << v << " is registered now; drop it from the known-missing rows";
        continue;
      }
      want[{r.domain, r.op}].push_back(v);
      ++total;
    }
  for (auto& [key, versions] : want) {
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(registry.since_versions(key.first, key.second), versions)
        << who << ": domain \"" << key.first << "\" " << key.second;
  }
  // With every expected row present, the count rules out rows not in the table.
  EXPECT_EQ(registry.row_count(), total) << who;
}

// The rows in table order, less the known-missing ones.
std::vector<Row> expected_order(const std::vector<Rows>& rows) {
  std::vector<Row> out;
  for (const Rows& r : rows)
    for (uint64_t v : r.since)
      if (!kKnownMissing.contains({r.domain, r.op, v})) out.push_back({r.domain, r.op, v});
  return out;
}

std::string describe(const Row& r) {
  return "(\"" + std::string(std::get<0>(r)) + "\", " + std::string(std::get<1>(r)) + ", " +
         std::to_string(std::get<2>(r)) + ")";
}

// The registry's record of register calls, compared call by call with the
// rows' order; the first difference is reported with its position.
void expect_order(const ShapeInferenceRegistry& registry, const std::vector<Rows>& rows, const char* who) {
  const std::vector<Row> want = expected_order(rows);
  std::vector<Row> got;
  for (const auto& k : registry.registration_order()) got.push_back({k.domain, k.op_type, k.since_version});
  const size_t common = std::min(want.size(), got.size());
  for (size_t i = 0; i < common; ++i)
    if (got[i] != want[i]) {
      ADD_FAILURE() << who << ": registration " << i << " is " << describe(got[i]) << ", expected "
                    << describe(want[i]);
      return;
    }
  EXPECT_EQ(got.size(), want.size()) << who << ": " << (got.size() > want.size() ? "extra" : "missing")
                                     << " registrations from position " << common;
}

TEST(RegistrationTableTest, DefaultRegistryHoldsEveryRow) {
  expect_rows(ShapeInferenceRegistry::with_default_handlers(), table(), "default registry");
}

TEST(RegistrationTableTest, DefaultRegistryRegistersInTableOrder) {
  expect_order(ShapeInferenceRegistry::with_default_handlers(), table(), "default registry");
}

TEST(RegistrationTableTest, EachRegistrarAddsItsOwnRows) {
  const std::vector<Rows> t = table();
  for (int step = Custom; step <= Container; ++step) {
    SCOPED_TRACE(kStepNames[step]);
    if (!kRegistrars[step]) {
      ADD_FAILURE() << "register_" << kStepNames[step] << "_handlers is not linked into the default registry";
      continue;
    }
    ShapeInferenceRegistry r;
    kRegistrars[step](r);
    std::vector<Rows> mine;
    for (const Rows& rows : t)
      if (rows.step == step) mine.push_back(rows);
    expect_rows(r, mine, kStepNames[step]);
    expect_order(r, mine, kStepNames[step]);
  }
}

// The broadcasting operators, marked where their rows are registered, are
// exactly those whose output is the broadcast of their leading inputs; the
// run-time shape rule reads nothing else.
TEST(RegistrationTableTest, BroadcastingOperators) {
  const ShapeInferenceRegistry r = ShapeInferenceRegistry::with_default_handlers();
  const size_t all = ShapeInferenceRegistry::kAllInputs;
  const std::map<std::string, size_t> marked = {
      {"Or", 2},   {"Add", 2},  {"Sub", 2},   {"Mul", 2},     {"Div", 2},         {"Pow", 2},
      {"Mod", 2},  {"And", 2},  {"Xor", 2},   {"Less", 2},    {"Equal", 2},       {"Greater", 2},
      {"BitShift", 2}, {"LessOrEqual", 2}, {"GreaterOrEqual", 2}, {"Where", 3},
      {"Min", all}, {"Max", all}, {"Sum", all}, {"Mean", all}};
  for (const auto& [op, inputs] : marked) {
    EXPECT_EQ(r.broadcast_inputs("", op), inputs) << op;
    EXPECT_EQ(r.broadcast_inputs("ai.onnx", op), inputs) << op;
    EXPECT_EQ(r.broadcast_inputs("com.microsoft", op), 0u) << op;
  }
  // Broadcasting handlers whose operators the rule leaves to their shape
  // handler, and operators that do not broadcast at all.
  for (const char* op : {"BitwiseAnd", "BitwiseOr", "BitwiseXor", "PRelu", "Relu", "MatMul", "Expand"})
    EXPECT_EQ(r.broadcast_inputs("", op), 0u) << op;
}

}  // namespace
}  // namespace dovra::shape_inference
