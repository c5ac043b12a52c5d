// Output shapes at run time: the elementwise broadcast table, the generic
// rule that runs a node's shape handler on concrete input shapes and the
// small integer inputs known on the host, and the hand-written rules of
// Slice, Resize, Compress, NonMaxSuppression, GroupQueryAttention and the
// fused plugin's shape graph.
#include "dovra-session/executor/run/runtime_shapes.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dovra-ir/graph.hpp"
#include "dovra-session/executor/run/runtime_shape_rules.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using Shapes = std::vector<std::vector<uint64_t>>;

ir::Node node(std::string op, size_t inputs, size_t outputs = 1, std::string domain = "") {
  ir::Node n;
  n.op_type = std::move(op);
  n.domain = std::move(domain);
  for (size_t i = 0; i < inputs; ++i) n.inputs.push_back(ir::ValueId{static_cast<uint32_t>(i + 1)});
  for (size_t i = 0; i < outputs; ++i) n.outputs.push_back(ir::ValueId{static_cast<uint32_t>(100 + i)});
  return n;
}

TEST(RuntimeShapes, BroadcastTable) {
  struct Case {
    const char* op;
    const char* domain;
    Shapes in;
    std::optional<std::vector<uint64_t>> want;  // none: not elementwise
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"Add", "", {{2, 1}, {1, 3}}, std::vector<uint64_t>{2, 3}},
      {"Or", "", {{4}, {3, 4}}, std::vector<uint64_t>{3, 4}},
      {"GreaterOrEqual", "", {{}, {2, 2}}, std::vector<uint64_t>{2, 2}},
      {"BitShift", "", {{5}, {1}}, std::vector<uint64_t>{5}},
      // Only the first two inputs of a binary operator broadcast.
      {"Mul", "", {{2, 1}, {1, 3}, {7, 7, 7}}, std::vector<uint64_t>{2, 3}},
      {"Sub", "", {{2, 3}}, std::nullopt},
      {"Where", "", {{2, 1, 1}, {1, 4, 1}, {1, 1, 5}}, std::vector<uint64_t>{2, 4, 5}},
      {"Where", "", {{2, 1}, {1, 3}}, std::nullopt},
      {"Mean", "", {{6, 1}}, std::vector<uint64_t>{6, 1}},
      {"Max", "", {{3, 1}, {1, 2}, {4, 1, 1}}, std::vector<uint64_t>{4, 3, 2}},
      {"Sum", "", {}, std::nullopt},
      {"Relu", "", {{2, 3}}, std::nullopt},
      {"Add", "com.microsoft", {{2, 1}, {1, 3}}, std::nullopt},
      {"Add", "", {{2, 3}, {4}}, std::nullopt, "broadcast incompatible: [2, 3] vs [4]"},
      // The fold stops at the first incompatible input.
      {"Min", "", {{2}, {3}, {0}}, std::nullopt, "broadcast incompatible: [2] vs [3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}::{} {}", c.domain, c.op, c.in.size()));
    ir::Node n = node(c.op, c.in.size(), 1, c.domain);
    auto got = runtime_broadcast_shape(n, c.in);
    if (c.error != nullptr) {
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().display(), c.error);
      continue;
    }
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().display();
    EXPECT_EQ(**got, *c.want);
  }
}

TEST(RuntimeShapes, GenericRuleRunsTheHandler) {
  using Ints = std::vector<std::optional<std::vector<int64_t>>>;
  struct Case {
    const char* what;
    ir::Node node;
    Shapes in;
    std::vector<DataType> types;
    Ints ints;
    std::optional<Shapes> want;
  };
  ir::Node reshape = node("Reshape", 2);
  ir::Node transpose = node("Transpose", 1);
  transpose.attributes["perm"] = ir::AttributeValue{std::vector<int64_t>{2, 0, 1}};
  ir::Node split = node("Split", 1, 2);
  split.attributes["axis"] = ir::AttributeValue{int64_t{1}};
  ir::Node unknown = node("NoSuchOperator", 1);
  unknown.domain = "com.example";
  const Case cases[] = {
      {"MatMul", node("MatMul", 2), {{2, 3}, {3, 4}}, {DataType::Float32, DataType::Float32}, {},
       Shapes{{2, 4}}},
      {"Transpose with perm", transpose, {{2, 3, 4}}, {DataType::Float32}, {}, Shapes{{4, 2, 3}}},
      {"Split in two outputs", split, {{2, 6}}, {DataType::Float32}, {}, Shapes{{2, 3}, {2, 3}}},
      {"Reshape reads its known shape input", reshape, {{6}, {2}}, {DataType::Float32, DataType::Int64},
       Ints{std::nullopt, std::vector<int64_t>{3, -1}}, Shapes{{3, 2}}},
      {"Reshape without known values leaves its dims open", reshape, {{6}, {2}},
       {DataType::Float32, DataType::Int64}, {}, std::nullopt},
      {"known values shorter than the input are not known", reshape, {{6}, {3}},
       {DataType::Float32, DataType::Int64}, Ints{std::nullopt, std::vector<int64_t>{3, 2}}, std::nullopt},
      {"a handler error", node("MatMul", 2), {{2, 3}, {5, 4}}, {DataType::Float32, DataType::Float32}, {},
       std::nullopt},
      {"no handler", unknown, {{2}}, {DataType::Float32}, {}, std::nullopt},
      {"a dim beyond the signed range", node("Relu", 1), {{uint64_t{1} << 63}}, {DataType::Float32}, {},
       std::nullopt},
      {"fewer types than inputs", node("MatMul", 2), {{2, 3}, {3, 4}}, {DataType::Float32}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::optional<std::vector<double>>> floats;
    uint64_t opset = c.node.domain.empty() ? 17 : 1;
    auto got = resolve_runtime_output_shapes(c.node, c.in, c.types, c.ints, floats, opset);
    EXPECT_EQ(got, c.want);
  }
}

// ---- hand-written rules ------------------------------------------------------

using Ints = std::vector<std::optional<std::vector<int64_t>>>;
using Floats = std::vector<std::optional<std::vector<double>>>;
using I = std::vector<int64_t>;
using F = std::vector<double>;

template <typename T>
ir::Node with(ir::Node n, const char* name, T value) {
  n.attributes[name] = ir::AttributeValue{std::move(value)};
  return n;
}

struct Case {
  const char* what;
  ir::Node node;
  Shapes in;
  Ints ints;
  Floats floats;
  std::optional<Shapes> want;
  uint64_t opset = 19;
};

void run_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DataType> types(c.in.size(), DataType::Float32);
    EXPECT_EQ(resolve_runtime_output_shapes(c.node, c.in, types, c.ints, c.floats, c.opset), c.want);
  }
}

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(RuntimeShapeRules, Slice) {
  ir::Node with_axes = node("Slice", 4);
  ir::Node full = node("Slice", 5);
  ir::Node omitted_axes = node("Slice", 5);
  omitted_axes.inputs[3] = std::nullopt;
  const Case cases[] = {
      {"defaults", node("Slice", 3), {{10, 4}}, Ints{{}, I{1}, I{8}}, {}, Shapes{{7, 4}}},
      {"negative start and end", node("Slice", 3), {{10}}, Ints{{}, I{-3}, I{-1}}, {}, Shapes{{2}}},
      {"clamped ends", node("Slice", 3), {{10}}, Ints{{}, I{-100}, I{kMax}}, {}, Shapes{{10}}},
      {"axes and steps", full, {{10, 9}}, Ints{{}, I{0}, I{kMax}, I{-1}, I{2}}, {}, Shapes{{10, 5}}},
      {"backwards", full, {{10}}, Ints{{}, I{-1}, I{kMin}, I{0}, I{-3}}, {}, Shapes{{4}}},
      {"most negative step", full, {{10}}, Ints{{}, I{9}, I{kMin}, I{0}, I{kMin}}, {}, Shapes{{1}}},
      {"empty range", full, {{10}}, Ints{{}, I{5}, I{2}, I{0}, I{1}}, {}, Shapes{{0}}},
      {"backwards over an empty axis", full, {{0}}, Ints{{}, I{0}, I{-1}, I{0}, I{-1}}, {}, Shapes{{0}}},
      {"repeated axis: later wins", with_axes, {{10}}, Ints{{}, I{0, 2}, I{5, 4}, I{0, 0}}, {}, Shapes{{2}}},
      {"omitted axes input uses the defaults", omitted_axes, {{6, 6}}, Ints{{}, I{1}, I{3}, {}, I{1}}, {},
       Shapes{{2, 6}}},
      {"unknown axes values", with_axes, {{10}}, Ints{{}, I{0}, I{5}}, {}, std::nullopt},
      {"unknown ends", node("Slice", 3), {{10}}, Ints{{}, I{0}}, {}, std::nullopt},
      {"axis out of range", with_axes, {{10}}, Ints{{}, I{0}, I{5}, I{1}}, {}, std::nullopt},
      {"zero step", full, {{10}}, Ints{{}, I{0}, I{5}, I{0}, I{0}}, {}, std::nullopt},
      {"length mismatch", node("Slice", 3), {{10}}, Ints{{}, I{0, 1}, I{5}}, {}, std::nullopt},
  };
  run_cases(cases);
}

TEST(RuntimeShapeRules, Resize) {
  const double inf = std::numeric_limits<double>::infinity();
  ir::Node r = node("Resize", 4);
  ir::Node hw = with(r, "axes", I{2, -1});
  ir::Node not_larger = with(hw, "keep_aspect_ratio_policy", std::string("not_larger"));
  ir::Node not_smaller = with(hw, "keep_aspect_ratio_policy", std::string("not_smaller"));
  ir::Node odd_policy = with(hw, "keep_aspect_ratio_policy", std::string("fit"));
  const Case cases[] = {
      {"scales", r, {{1, 3, 5, 7}}, {}, Floats{{}, {}, F{1, 1, 2, 2}}, Shapes{{1, 3, 10, 14}}},
      {"scales floor", r, {{5}}, {}, Floats{{}, {}, F{0.5}}, Shapes{{2}}},
      {"opset 10 scales are input 1", node("Resize", 2), {{4, 4}}, {}, Floats{{}, F{2, 0.5}}, Shapes{{8, 2}}, 10},
      {"scales on listed axes", hw, {{1, 3, 4, 6}}, {}, Floats{{}, {}, F{2, 3}}, Shapes{{1, 3, 8, 18}}},
      {"scales with a non-stretch policy", not_larger, {{1, 3, 4, 6}}, {}, Floats{{}, {}, F{2, 3}}, std::nullopt},
      {"zero scale", r, {{4}}, {}, Floats{{}, {}, F{0}}, std::nullopt},
      {"NaN scale", r, {{4}}, {}, Floats{{}, {}, F{std::nan("")}}, std::nullopt},
      {"infinite scale", r, {{4}}, {}, Floats{{}, {}, F{inf}}, std::nullopt},
      {"product beyond 2^64", r, {{uint64_t{1} << 62}}, {}, Floats{{}, {}, F{8}}, std::nullopt},
      {"scale count mismatch", r, {{4, 4}}, {}, Floats{{}, {}, F{2}}, std::nullopt},
      {"sizes stretch", hw, {{1, 3, 4, 6}}, Ints{{}, {}, {}, I{5, 9}}, {}, Shapes{{1, 3, 5, 9}}},
      {"sizes not_larger", not_larger, {{1, 3, 4, 6}}, Ints{{}, {}, {}, I{2, 2}}, {}, Shapes{{1, 3, 1, 2}}},
      {"sizes not_smaller", not_smaller, {{1, 3, 4, 6}}, Ints{{}, {}, {}, I{2, 2}}, {}, Shapes{{1, 3, 2, 3}}},
      {"sizes with an unknown policy", odd_policy, {{1, 3, 4, 6}}, Ints{{}, {}, {}, I{2, 2}}, {}, std::nullopt},
      {"zero size", hw, {{1, 3, 4, 6}}, Ints{{}, {}, {}, I{0, 2}}, {}, std::nullopt},
      {"aspect ratio over a zero dim", not_larger, {{1, 3, 0, 6}}, Ints{{}, {}, {}, I{2, 2}}, {}, std::nullopt},
      {"both scales and sizes", r, {{4}}, Ints{{}, {}, {}, I{8}}, Floats{{}, {}, F{2}}, std::nullopt},
      {"neither", r, {{4}}, {}, {}, std::nullopt},
      {"empty scales and sizes", r, {{4}}, Ints{{}, {}, {}, I{8}}, Floats{{}, {}, F{}}, Shapes{{8}}},
      {"repeated axis", with(r, "axes", I{1, 1}), {{2, 2}}, {}, Floats{{}, {}, F{2, 2}}, std::nullopt},
      {"axis out of range", with(r, "axes", I{2}), {{2, 2}}, {}, Floats{{}, {}, F{2}}, std::nullopt},
  };
  run_cases(cases);
}

TEST(RuntimeShapeRules, Compress) {
  ir::Node flat = node("Compress", 2);
  const Case cases[] = {
      {"flat counts within the element count", flat, {{2, 3}}, Ints{{}, I{1, 0, 1, 1, 0, 0, 1}}, {}, Shapes{{3}}},
      {"short condition", flat, {{2, 3}}, Ints{{}, I{1, 1}}, {}, Shapes{{2}}},
      {"axis", with(flat, "axis", int64_t{1}), {{2, 3}}, Ints{{}, I{0, 1, 1, 1}}, {}, Shapes{{2, 2}}},
      {"negative axis", with(flat, "axis", int64_t{-2}), {{2, 3}}, Ints{{}, I{0, 1}}, {}, Shapes{{1, 3}}},
      {"axis out of range", with(flat, "axis", int64_t{2}), {{2, 3}}, Ints{{}, I{1}}, {}, std::nullopt},
      {"unknown condition", flat, {{2, 3}}, {}, {}, std::nullopt},
      {"element count overflow", flat, {{uint64_t{1} << 40, uint64_t{1} << 40}}, Ints{{}, I{1}}, {},
       std::nullopt},
  };
  run_cases(cases);
}

TEST(RuntimeShapeRules, NonMaxSuppression) {
  // Three boxes in one batch: 0 and 1 overlap heavily, 2 stands apart.
  const F boxes = {0, 0, 1, 1, 0, 0.1, 1, 1.1, 0, 10, 1, 11};
  const F scores = {0.9, 0.8, 0.7};
  ir::Node nms = node("NonMaxSuppression", 5);
  const Case cases[] = {
      {"suppression", nms, {{1, 3, 4}, {1, 1, 3}}, Ints{{}, {}, I{10}}, Floats{boxes, scores, {}, F{0.5}},
       Shapes{{2, 3}}},
      {"bounded per class", nms, {{1, 3, 4}, {1, 1, 3}}, Ints{{}, {}, I{1}}, Floats{boxes, scores, {}, F{0.5}},
       Shapes{{1, 3}}},
      {"no bound selects nothing", nms, {{1, 3, 4}, {1, 1, 3}}, {}, Floats{boxes, scores, {}, F{0.5}},
       Shapes{{0, 3}}},
      {"score threshold", nms, {{1, 3, 4}, {1, 1, 3}}, Ints{{}, {}, I{10}},
       Floats{boxes, scores, {}, F{1.0}, F{0.75}}, Shapes{{2, 3}}},
      {"unknown boxes", nms, {{1, 3, 4}, {1, 1, 3}}, Ints{{}, {}, I{10}}, Floats{{}, scores}, std::nullopt},
      {"bad box shape", nms, {{1, 4, 3}, {1, 1, 4}}, Ints{{}, {}, I{10}}, Floats{boxes, F{1, 1, 1, 1}},
       std::nullopt},
      {"negative bound", nms, {{1, 3, 4}, {1, 1, 3}}, Ints{{}, {}, I{-1}}, Floats{boxes, scores}, std::nullopt},
  };
  run_cases(cases);
}

TEST(RuntimeShapeRules, BoxSelectionOrderAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float boxes[] = {0, 0, 1, 1, 5, 5, 6, 6, 9, 9, 10, 10, 20, 20, 21, 21};
  const uint64_t box_dims[] = {1, 4, 4};
  // Equal scores keep box order; NaN and -inf never pass.
  const float scores[] = {0.5f, 0.9f, nan, 0.5f, -std::numeric_limits<float>::infinity(), 0.1f, 0.2f, 0.3f};
  const uint64_t score_dims[] = {1, 2, 4};
  auto got = select_boxes(boxes, box_dims, scores, score_dims, 0.5f, -std::numeric_limits<float>::infinity(), 10, 0);
  ASSERT_TRUE(got);
  std::vector<BoxTriple> want = {{0, 0, 1}, {0, 0, 0}, {0, 0, 3}, {0, 1, 3}, {0, 1, 2}, {0, 1, 1}};
  EXPECT_EQ(*got, want);
  // Centre form: [xc, yc, w, h]; the two boxes coincide, so one is dropped.
  const float centre[] = {0.5f, 0.5f, 1, 1, 0.5f, 0.5f, 1, 1};
  const uint64_t centre_dims[] = {1, 2, 4};
  const float two[] = {0.3f, 0.4f};
  const uint64_t two_dims[] = {1, 1, 2};
  got = select_boxes(centre, centre_dims, two, two_dims, 0.5f, 0.0f, 5, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<BoxTriple>{{0, 0, 1}}));
}

TEST(RuntimeShapeRules, GroupQueryAttention) {
  ir::Node gqa = with(with(node("GroupQueryAttention", 7, 3, "com.microsoft"), "num_heads", int64_t{8}),
                      "kv_num_heads", int64_t{2});
  ir::Node packed = gqa;
  packed.inputs[1] = std::nullopt;
  packed.inputs[2] = std::nullopt;
  ir::Node one_output = gqa;
  one_output.outputs.resize(1);
  ir::Node no_heads = node("GroupQueryAttention", 7, 3, "com.microsoft");
  const Shapes separate = {{2, 5, 512}, {2, 5, 128}, {2, 5, 128}, {2, 2, 16, 64}};
  const Shapes packed_in = {{2, 5, 768}, {}, {}, {2, 2, 16, 64}};
  const Case cases[] = {
      {"separate key", gqa, separate, {}, {}, Shapes{{2, 5, 512}, {2, 2, 16, 64}, {2, 2, 16, 64}}},
      {"total length below past", gqa, separate, Ints{{}, {}, {}, {}, {}, {}, I{9}}, {},
       Shapes{{2, 5, 512}, {2, 2, 16, 64}, {2, 2, 16, 64}}},
      {"total length above past", gqa, separate, Ints{{}, {}, {}, {}, {}, {}, I{20}}, {},
       Shapes{{2, 5, 512}, {2, 2, 20, 64}, {2, 2, 20, 64}}},
      {"negative total length", gqa, separate, Ints{{}, {}, {}, {}, {}, {}, I{-1}}, {}, std::nullopt},
      {"packed query", packed, packed_in, {}, {}, Shapes{{2, 5, 512}, {2, 2, 16, 64}, {2, 2, 16, 64}}},
      {"packed query not divisible", packed, {{2, 5, 770}, {}, {}, {2, 2, 16, 64}}, {}, {}, std::nullopt},
      {"one output", one_output, separate, {}, {}, Shapes{{2, 5, 512}}},
      {"key width not divisible", gqa, {{2, 5, 512}, {2, 5, 129}, {2, 5, 128}, {2, 2, 16, 64}}, {}, {},
       std::nullopt},
      {"missing heads", no_heads, separate, {}, {}, std::nullopt},
      {"past of wrong rank", gqa, {{2, 5, 512}, {2, 5, 128}, {2, 5, 128}, {2, 16, 64}}, {}, {}, std::nullopt},
  };
  run_cases(cases);
}

// A plugin whose shape graph concatenates its two inputs on axis 0 and
// then slices the first `n` rows, n read from a third input.
ir::Node plugin_node() {
  ir::Graph g;
  g.opset_imports[""] = 17;
  ir::SymbolId rows = g.new_symbol(std::string("rows"));
  ir::ValueId a = g.add_value(DataType::Float32, {ir::Dim::symbolic(rows), ir::Dim::fixed(4)});
  ir::ValueId b = g.add_value(DataType::Float32, {ir::Dim::symbolic(rows), ir::Dim::fixed(4)});
  ir::ValueId n = g.add_value(DataType::Int64, {ir::Dim::fixed(1)});
  ir::ValueId zero = g.add_value(DataType::Int64, {ir::Dim::fixed(1)});
  ir::ValueId cat = g.add_value(DataType::Float32, {});
  ir::ValueId out = g.add_value(DataType::Float32, {});
  g.mark_shape_unknown(cat);
  g.mark_shape_unknown(out);
  for (ir::ValueId v : {a, b, n}) g.add_input(v);
  ir::TensorData zero_data{std::nullopt, DataType::Int64, {1}, ir::Bytes(std::vector<uint8_t>(8, 0)), {}};
  g.set_initializer(zero, ir::InitializerData{zero_data});
  ir::Node concat;
  concat.op_type = "Concat";
  concat.inputs = {a, b};
  concat.outputs = {cat};
  concat.attributes["axis"] = ir::AttributeValue{int64_t{0}};
  g.add_node(std::move(concat));
  ir::Node slice;
  slice.op_type = "Slice";
  slice.inputs = {cat, zero, n};
  slice.outputs = {out};
  g.add_node(std::move(slice));
  g.add_output(out);
  ir::Node plugin = node("NativePluginFused", 3, 1, "pkg.dovra");
  plugin.attributes["native_plugin_shape_graph"] = ir::AttributeValue{ir::Box<ir::Graph>(std::move(g))};
  return plugin;
}

TEST(RuntimeShapeRules, ShapeGraph) {
  ir::Node plugin = plugin_node();
  ir::Node bare = node("NativePluginFused", 3, 1, "pkg.dovra");
  const Case cases[] = {
      {"evaluates the graph", plugin, {{3, 4}, {3, 4}, {1}}, Ints{{}, {}, I{5}}, {}, Shapes{{5, 4}}},
      {"symbol bound twice disagrees", plugin, {{3, 4}, {2, 4}, {1}}, Ints{{}, {}, I{5}}, {}, std::nullopt},
      {"unknown slice end", plugin, {{3, 4}, {3, 4}, {1}}, {}, {}, std::nullopt},
      {"input count mismatch", plugin, {{3, 4}, {3, 4}}, {}, {}, std::nullopt},
      {"no shape graph", bare, {{3, 4}, {3, 4}, {1}}, Ints{{}, {}, I{5}}, {}, std::nullopt},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace dovra::session
