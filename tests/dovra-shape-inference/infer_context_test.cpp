#include "dovra-shape-inference/infer_context.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"

#include "dovra-shape-inference/container_types.hpp"
#include "dovra-shape-inference/dim_import.hpp"

namespace dovra::shape_inference {
namespace {

using ir::DataType;
DimExpr c(int64_t v) { return DimExpr::constant(v); }
DimExpr s(uint32_t id) { return DimExpr::symbol(id); }
constexpr uint32_t kBase = kInferenceSymbolBase;

struct ContextFixture : ::testing::Test {
  ir::Node node;
  OpsetImports opsets{{"", 17}, {"com.microsoft", 1}};
  InferenceState state{kBase + 100};
  InferContext make(bool strict) {
    node.op_type = "Add";
    return InferContext(node, {}, 2, opsets, state, strict);
  }
};

TEST_F(ContextFixture, UnifyDimsRules) {
  InferContext ctx = make(false);
  EXPECT_EQ(ctx.unify_dims(c(1), s(5)).value(), s(5));
  EXPECT_EQ(ctx.unify_dims(s(5), c(1)).value(), s(5));
  EXPECT_EQ(ctx.unify_dims(c(1), c(1)).value(), c(1));
  EXPECT_EQ(ctx.unify_dims(s(5), s(5)).value(), s(5));
  EXPECT_EQ(ctx.unify_dims(s(5), c(4)).value(), c(4));
  // Two model symbols derive a new symbol; nothing is unified.
  EXPECT_EQ(ctx.unify_dims(s(0), s(1)).value(), s(kBase + 100));
  EXPECT_EQ(state.derivations(), (std::vector<std::pair<SymbolId, SymbolId>>{{SymbolId(kBase + 100), SymbolId(0)},
                                                                              {SymbolId(kBase + 100), SymbolId(1)}}));
  // A model symbol meeting an inference symbol is unified, the smaller wins.
  EXPECT_EQ(ctx.unify_dims(s(kBase), s(0)).value(), s(0));
  EXPECT_EQ(state.unifications(), (std::vector<std::pair<SymbolId, SymbolId>>{{SymbolId(kBase), SymbolId(0)}}));
  // Non-strict: different constants become a fresh symbol, no derivation.
  EXPECT_EQ(ctx.unify_dims(c(3), c(4)).value(), s(kBase + 101));
  EXPECT_EQ(state.derivations().size(), 2u);
}

TEST_F(ContextFixture, StrictBroadcastRefusesDifferentConstants) {
  InferContext ctx = make(true);
  auto r = ctx.unify_dims(c(3), c(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "op `Add`: incompatible broadcast dims 3 and 4");
  EXPECT_EQ(ctx.broadcast_shapes(Shape{c(2), c(1), c(4)}, Shape{c(3), c(1)}).value(), (Shape{c(2), c(3), c(4)}));
  EXPECT_EQ(ctx.broadcast_shapes(Shape{}, Shape{}).value(), Shape{});
  EXPECT_FALSE(ctx.broadcast_shapes(Shape{c(2)}, Shape{c(5), c(3)}));
}

TEST_F(ContextFixture, OpsetVersionAndOutputWrites) {
  node.domain = "";
  for (auto [own, expected] : {std::pair{std::optional<int64_t>(14), 14}, {0, 17}, {1001, 17}, {std::nullopt, 17}}) {
    node.version = own;
    InferContext ctx = make(false);
    EXPECT_EQ(ctx.opset_version("ai.onnx"), static_cast<uint64_t>(expected));
    EXPECT_EQ(ctx.opset_version("com.microsoft"), 1u);
    EXPECT_EQ(ctx.opset_version("ai.onnx.ml"), 1u);
  }
  InferContext ctx = make(false);
  ctx.set_output(1, TensorType{DataType::Int64, Shape{c(2)}});
  ctx.set_output(2, TensorType{DataType::Int64, Shape{}});  // past the last output: dropped
  ctx.set_output_values(5, ShapeData::scalar(DataType::Int64, c(1)));
  EXPECT_FALSE(ctx.outputs[0].tensor);
  EXPECT_EQ(ctx.outputs[1].tensor->shape, Shape{c(2)});
  EXPECT_EQ(ctx.output_count(), 2u);
}

TEST(InferenceStateTest, FreshSymbolsNeverRepeat) {
  InferenceState state(0xFFFFFFFEull);
  EXPECT_EQ(state.fresh_symbol(), s(0xFFFFFFFE));
  EXPECT_EQ(state.fresh_symbol(), s(0xFFFFFFFF));
  EXPECT_FALSE(state.exhausted());
  // No id is left: the placeholder names no symbol, so it cannot alias one.
  EXPECT_TRUE(state.fresh_symbol().overflow());
  EXPECT_TRUE(state.exhausted());
  EXPECT_EQ(state.symbols().size(), 2u);
  EXPECT_EQ(state.floor(), 0xFFFFFFFEu);
}

TEST(InferenceStateTest, LowerDim) {
  InferenceState state(kBase);
  EXPECT_EQ(state.lower_dim(c(0)), ir::Dim::fixed(0));
  EXPECT_EQ(state.lower_dim(c(7)), ir::Dim::fixed(7));
  EXPECT_EQ(state.lower_dim(s(3)), ir::Dim::symbolic(SymbolId(3)));
  // Negative and overflowed: a new opaque symbol every time.
  EXPECT_EQ(state.lower_dim(c(-1)), ir::Dim::symbolic(SymbolId(kBase)));
  EXPECT_EQ(state.lower_dim(DimExpr::overflowed()), ir::Dim::symbolic(SymbolId(kBase + 1)));
  // A polynomial is interned once per state.
  const DimExpr twice = c(2) * s(3);
  EXPECT_EQ(state.lower_dim(twice), ir::Dim::symbolic(SymbolId(kBase + 2)));
  EXPECT_EQ(state.lower_dim(twice), ir::Dim::symbolic(SymbolId(kBase + 2)));
  EXPECT_EQ(state.opaque(), (std::vector<SymbolId>{SymbolId(kBase), SymbolId(kBase + 1)}));
  EXPECT_EQ(state.derivations().size(), 2u);  // recorded at each use; the driver deduplicates
  EXPECT_EQ(reintern_dims(state, Shape{c(2) * s(3), c(4)}), (Shape{s(kBase + 2), c(4)}));
}

TEST(DimImportTest, ImportAndMerge) {
  InferenceState state(100);
  const std::vector<ir::Dim> dims{ir::Dim::fixed(4), ir::Dim::symbolic(SymbolId(7)), ir::Dim::fixed(UINT64_MAX)};
  EXPECT_EQ(import_graph_dims(state, SymbolSet{SymbolId(7)}, dims), (Shape{c(4), s(7), s(100)}));
  EXPECT_EQ(import_graph_dims(state, SymbolSet{}, dims), (Shape{c(4), s(101), s(102)}));
  const SymbolMap to9{{SymbolId(1), SymbolId(9)}, {SymbolId(2), SymbolId(9)}};
  const std::vector<ir::Dim> a{ir::Dim::fixed(3), ir::Dim::fixed(3), ir::Dim::symbolic(SymbolId(1)),
                               ir::Dim::symbolic(SymbolId(1))};
  const std::vector<ir::Dim> b{ir::Dim::fixed(3), ir::Dim::fixed(5), ir::Dim::symbolic(SymbolId(2)),
                               ir::Dim::symbolic(SymbolId(2))};
  EXPECT_EQ(merge_branch_dims(state, a, b, to9, to9), (Shape{c(3), s(103), s(9), s(9)}));
  EXPECT_EQ(merge_branch_dims(state, a, b, to9, SymbolMap{}), (Shape{c(3), s(104), s(105), s(106)}));
  EXPECT_EQ(merge_equal_dims(state, Shape{c(2), s(1)}, Shape{c(2), s(2)}), (Shape{c(2), s(107)}));
}

TEST(ContainerTypesTest, Unification) {
  InferenceState state(50);
  const TensorType f2n{DataType::Float32, Shape{c(2), s(1)}};
  EXPECT_EQ(unify_tensor_types(state, "Op", f2n, f2n).value(), f2n);
  EXPECT_TRUE(state.symbols().empty());
  EXPECT_EQ(unify_tensor_types(state, "Op", {DataType::Float32, Shape{c(2), c(3)}}, {DataType::Float32, Shape{c(2), c(4)}})
                .value()
                .shape,
            (Shape{c(2), s(50)}));
  EXPECT_EQ(unify_tensor_types(state, "Op", {DataType::Float32, Shape{c(2)}}, {DataType::Float32, Shape{c(2), c(1)}})
                .value(),
            (TensorType{DataType::Float32, std::nullopt}));
  EXPECT_EQ(unify_tensor_types(state, "SequenceInsert", f2n, {DataType::Int64, Shape{}}).error().display(),
            "op `SequenceInsert`: sequence elements must share a dtype, found Float32 and Int64");

  const auto f32 = InferredType::tensor({DataType::Float32, std::nullopt});
  const auto i64 = InferredType::tensor({DataType::Int64, std::nullopt});
  EXPECT_EQ(unify_inferred_types(state, "If", InferredType::sequence(f32), InferredType::optional(f32)).error().display(),
            "op `If`: container types disagree: Sequence(Tensor(TensorType { dtype: Float32, shape: None })) vs "
            "Optional(Tensor(TensorType { dtype: Float32, shape: None }))");
  EXPECT_EQ(unify_inferred_types(state, "If", InferredType::map(DataType::Int64, f32),
                                 InferredType::map(DataType::String, f32))
                .error()
                .display(),
            "op `If`: container types disagree: Map(Int64, Tensor(TensorType { dtype: Float32, shape: None })) vs "
            "Map(String, Tensor(TensorType { dtype: Float32, shape: None }))");
  EXPECT_EQ(unify_inferred_types(state, "If", InferredType::sequence(f32), InferredType::sequence(i64)).error().display(),
            "op `If`: sequence elements must share a dtype, found Float32 and Int64");
}

}  // namespace
}  // namespace dovra::shape_inference
