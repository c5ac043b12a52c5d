// Slice, Concat, Split, the gathers and the scatters, one node at a time,
// and the Shape -> Gather -> Concat -> Reshape chain of exported transformer
// graphs through the driver.
#include <gtest/gtest.h>

#include "handler_harness.hpp"

#include "dovra-shape-inference/driver.hpp"

namespace dovra::shape_inference::testing {
namespace {

const DimExpr S = s(3);

InferredValue known(Shape type, ShapeData d) { return with_values(typed(d.dtype, std::move(type)), std::move(d)); }
ShapeData ivec(Shape v) { return ShapeData::vector(I64, std::move(v)); }

struct Case {
  const char* what;
  TestNode node;
  std::optional<Shape> shape;  // output 0; none: left unknown
  std::optional<ShapeData> values = std::nullopt;
};

void check(const Case& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  EXPECT_EQ(r.type() ? r.type()->shape : std::nullopt, k.shape);
  if (r.type()) {
    EXPECT_EQ(r.type()->dtype, k.node.inputs[0].tensor->dtype);
  }
  EXPECT_EQ(r.values(), k.values);
}

TEST(MovementHandlersTest, SliceExtents) {
  const InferredValue x10_20 = x({10, 20});
  const Case cases[] = {
      {"axis 1", {"Slice", {x10_20, ints({2}), ints({8}), ints({1})}}, consts({10, 6})},
      {"negative step", {"Slice", {x10_20, ints({8}), ints({2}), ints({1}), ints({-2})}}, consts({10, 3})},
      {"negative start, end past the extent", {"Slice", {x10_20, ints({-3}), ints({1000})}}, consts({3, 20})},
      {"end before start", {"Slice", {x10_20, ints({5}), ints({2}), ints({0}), ints({1})}}, consts({0, 20})},
      {"reverse to the front", {"Slice", {x({5}), ints({4}), ints({INT64_MIN}), ints({0}), ints({-1})}}, consts({5})},
      {"reverse from past the end", {"Slice", {x({5}), ints({INT64_MAX}), ints({-6}), ints({0}), ints({-2})}}, consts({3})},
      {"huge step", {"Slice", {x({5}), ints({0}), ints({5}), ints({0}), ints({INT64_MAX})}}, consts({1})},
      {"zero extent", {"Slice", {x({0, 4}), ints({1}), ints({3})}}, consts({0, 4})},
      {"symbolic extent", {"Slice", {typed(F32, {N, c(4)}), ints({1, 1}), ints({3, 3})}}, Shape{fresh(0), c(2)}},
      {"negative constant extent", {"Slice", {typed(F32, {c(-1)}), ints({0}), ints({1})}}, Shape{fresh(0)}},
      {"starts contents unknown", {"Slice", {x({2, 3, 4}), typed(I64, consts({2})), typed(I64, consts({2}))}},
       Shape{fresh(0), fresh(1), c(4)}},
      {"ends known, starts not", {"Slice", {x({2, 3, 4}), typed(I64, consts({2})), ints({1})}}, Shape{fresh(0), c(3), c(4)}},
      {"axes declared, contents unknown", {"Slice", {x({2, 3}), ints({0}), ints({1}), typed(I64, consts({1}))}},
       Shape{fresh(0), fresh(1)}},
      {"steps declared, contents unknown", {"Slice", {x({2, 3}), ints({0}), ints({1}), ints({-1}), typed(I64, consts({1}))}},
       Shape{c(2), fresh(0)}},
      {"absent axes slot", {"Slice", {x({2, 3}), ints({1}), ints({2}), unknown(), ints({1})}, {}, 1, 13, "", false, {3}},
       consts({1, 3})},
      {"attribute form", {"Slice", {x({10, 20})}, {{"starts", ints_attr({1})}, {"ends", ints_attr({3})}, {"axes", ints_attr({1})}}, 1, 9},
       consts({10, 2})},
      {"attribute form without starts", {"Slice", {x({10, 20})}, {{"ends", ints_attr({3})}}, 1, 9}, Shape{fresh(0), c(20)}},
      {"data unknown", {"Slice", {unknown(), ints({0}), ints({1})}}, std::nullopt},
  };
  for (const Case& k : cases) check(k);
}

TEST(MovementHandlersTest, SliceErrors) {
  const InferredValue x2 = x({4, 5});
  const ErrorCase errors[] = {
      {{"Slice", {x2, ints({0}), ints({1}), ints({0}), ints({0})}}, "op `Slice`: step cannot be 0"},
      {{"Slice", {x2, ints({0, 0}), ints({1, 1}), ints({0, -2})}}, "op `Slice`: axis 0 appears more than once"},
      {{"Slice", {x2, ints({0}), ints({1}), ints({2})}}, "op `Slice`: axis 2 is out of range for rank 2"},
      {{"Slice", {x2, ints({0}), ints({1}), ints({INT64_MIN})}}, "op `Slice`: axis -9223372036854775808 is out of range for rank 2"},
      {{"Slice", {x2, ints({0, 0, 0}), ints({1, 1, 1})}}, "op `Slice`: 3 implicit axes exceed input rank 2"},
      {{"Slice", {x2, typed(I64, consts({3})), typed(I64, consts({3}))}}, "op `Slice`: 3 implicit axes exceed input rank 2"},
      {{"Slice", {x2, typed(I64, consts({2, 1})), ints({1})}}, "op `Slice`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {{"Slice", {x2, ints({0}), ints({1, 2})}}, "op `Slice`: starts and ends lengths differ: 1 != 2"},
      {{"Slice", {x2, ints({0}), ints({1}), ints({0, 1})}}, "op `Slice`: axes has 2 entries but starts has 1"},
      {{"Slice", {x2, ints({0}), ints({1}), ints({0}), ints({1, 1})}}, "op `Slice`: steps has 2 entries but axes has 1"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(MovementHandlersTest, SliceCarriesKnownContents) {
  const InferredValue shape_of = known(consts({3}), ivec({N, c(3), S}));
  const InferredValue four = known(consts({4}), ivec(consts({4, 5, 6, 7})));
  const Case cases[] = {
      {"attribute form", {"Slice", {four}, {{"starts", ints_attr({1})}, {"ends", ints_attr({3})}}, 1, 1}, consts({2}),
       ivec(consts({5, 6}))},
      {"last entry of a shape", {"Slice", {shape_of, ints({-1}), ints({INT64_MAX})}}, consts({1}), ivec({S})},
      {"leading entries", {"Slice", {shape_of, ints({0}), ints({2}), ints({0}), ints({1})}}, consts({2}), ivec({N, c(3)})},
      {"a step other than 1", {"Slice", {four, ints({0}), ints({4}), ints({0}), ints({2})}}, consts({2})},
      {"axis given as -1", {"Slice", {four, ints({0}), ints({2}), ints({-1})}}, consts({2})},
      // Float contents have no integer list; joining them would claim an
      // empty vector.
      {"float contents", {"Slice", {known(consts({3}), ShapeData::float_vector(F32, {1.0, 2.0, 3.0})), ints({0}), ints({2})}},
       consts({2})},
  };
  for (const Case& k : cases) check(k);
}

TEST(MovementHandlersTest, Concat) {
  const Attrs axis0 = {{"axis", int_attr(0)}};
  const Attrs axis1 = {{"axis", int_attr(1)}};
  const Case cases[] = {
      {"known extents", {"Concat", {x({2, 3}), x({2, 5})}, axis1}, consts({2, 8})},
      {"symbolic extent", {"Concat", {typed(F32, {c(2), S}), x({2, 5})}, axis1}, Shape{c(2), fresh(0)}},
      {"a constant wins elsewhere", {"Concat", {typed(F32, {S, c(3)}), x({2, 3})}, {{"axis", int_attr(-1)}}}, consts({2, 6})},
      {"equal symbols stay", {"Concat", {typed(F32, {N, c(1)}), typed(F32, {N, c(2)})}, axis1}, Shape{N, c(3)}},
      {"different symbols unify", {"Concat", {typed(F32, {N, c(1)}), typed(F32, {M, c(2)})}, axis1}, Shape{fresh(0), c(3)}},
      {"absent slot skipped", {"Concat", {x({2}), unknown(), x({3})}, axis0, 1, 13, "", false, {1}}, consts({5})},
      {"one input unknown", {"Concat", {x({2}), unknown()}, axis0}, std::nullopt},
      {"known contents", {"Concat", {ints({1, 2}), ints({3})}, axis0}, consts({3}), ivec(consts({1, 2, 3}))},
      {"symbolic contents", {"Concat", {known(consts({1}), ivec({N})), ints({-1})}, axis0}, consts({2}), ivec({N, c(-1)})},
      {"one without contents", {"Concat", {ints({1, 2}), typed(I64, consts({1}))}, axis0}, consts({3})},
      {"float contents", {"Concat", {known(consts({1}), ShapeData::float_vector(F32, {2.0})), ints({3})}, axis0}, consts({2})},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Concat", {unknown()}}, "op `Concat`: attribute `axis` is missing or has the wrong type"},
      {{"Concat", {x({2, 3}), x({4, 3})}, axis1}, "op `Concat`: non-concat dimension 0 differs: 2 != 4"},
      {{"Concat", {x({2, 3}), x({2, 3, 1})}, axis1}, "op `Concat`: input #1 has invalid rank 3 (all inputs must have rank 2)"},
      {{"Concat", {x({2, 3})}, {{"axis", int_attr(-3)}}}, "op `Concat`: axis -3 is out of range for rank 2"},
      {{"Concat", {x({INT64_MAX}), x({1})}, axis0},
       "op `Concat`: known concat-axis extent sum 9223372036854775808 exceeds isize::MAX"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(MovementHandlersTest, Split) {
  struct SplitCase {
    const char* what;
    TestNode node;
    std::vector<Shape> outputs;  // every output written
    std::string error = "";      // the error after those outputs
  };
  const InferredValue x10_4 = x({10, 4});
  const InferredValue sym = typed(F32, {S});
  const SplitCase cases[] = {
      {"num_outputs", {"Split", {x10_4}, {{"num_outputs", int_attr(3)}}, 3, 18}, {consts({4, 4}), consts({4, 4}), consts({2, 4})}},
      {"uneven without num_outputs", {"Split", {x10_4}, {}, 3, 18},
       {{fresh(0), c(4)}, {fresh(1), c(4)}, {fresh(2), c(4)}}},
      {"even", {"Split", {x({6})}, {}, 2}, {consts({3}), consts({3})}},
      {"sizes attribute", {"Split", {x({6})}, {{"split", ints_attr({2, 4})}}, 2, 11}, {consts({2}), consts({4})}},
      {"sizes input", {"Split", {x({4, 6}), ints({1, 5})}, {{"axis", int_attr(-1)}}, 2}, {consts({4, 1}), consts({4, 5})}},
      {"sizes input unknown", {"Split", {x({6}), typed(I64, consts({2}))}, {{"num_outputs", int_attr(2)}}, 2},
       {{fresh(0)}, {fresh(1)}}},
      {"num_outputs 2 of 3", {"Split", {x({2})}, {{"num_outputs", int_attr(3)}}, 3}, {consts({1}), consts({1}), consts({0})}},
      {"negative size", {"Split", {sym}, {{"split", ints_attr({3, -1})}}, 2, 11}, {consts({3})},
       "op `Split`: split size at index 1 is negative: -1"},
      {"negative remainder", {"Split", {x({1})}, {{"num_outputs", int_attr(3)}}, 3}, {consts({1}), consts({1})},
       "op `Split`: cannot split axis extent 1 into 3 parts: the even chunk size 1 leaves a negative final remainder"},
      {"chunk overflow", {"Split", {x({INT64_MAX})}, {{"num_outputs", int_attr(2)}}, 2}, {},
       "op `Split`: split chunk arithmetic overflowed"},
      {"no outputs", {"Split", {x({6})}, {}, 0}, {}},
  };
  for (const SplitCase& k : cases) {
    SCOPED_TRACE(k.what);
    const HandlerRun r = run_handler(k.node);
    EXPECT_EQ(r.error_text(), k.error.empty() ? "(no error)" : k.error);
    for (size_t i = 0; i < r.outputs.size(); ++i)
      EXPECT_EQ(r.type(i), i < k.outputs.size() ? std::optional(tt(F32, k.outputs[i])) : std::nullopt) << "output " << i;
  }
  const ErrorCase errors[] = {
      {{"Split", {typed(F32, {})}}, "op `Split`: input #0 has invalid rank 0 (input must have rank at least 1)"},
      {{"Split", {x({2, 2})}, {{"axis", int_attr(5)}}, 2}, "op `Split`: axis 5 is outside [-2, 2)"},
      {{"Split", {x({2})}, {{"num_outputs", int_attr(0)}}, 2}, "op `Split`: num_outputs must be positive, got 0"},
      {{"Split", {x({6})}, {{"split", ints_attr({2, 3})}}, 2, 11}, "op `Split`: split sizes sum to 5, but axis extent is 6"},
      {{"Split", {x({2})}, {{"split", ints_attr({1, 1})}, {"num_outputs", int_attr(2)}}, 2},
       "op `Split`: split input and num_outputs cannot both be specified"},
      {{"Split", {x({2})}, {{"split", ints_attr({1, 1})}, {"num_outputs", int_attr(3)}}, 2},
       "op `Split`: num_outputs is 3 but the node has 2 outputs"},
      {{"Split", {x({2})}, {{"split", ints_attr({2})}}, 2, 11}, "op `Split`: split provides 1 sizes but the node has 2 outputs"},
      {{"Split", {x({6}), typed(I64, consts({2}))}, {{"num_outputs", int_attr(3)}}, 2},
       "op `Split`: num_outputs is 3 but the node has 2 outputs"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(MovementHandlersTest, Gathers) {
  const InferredValue n128 = known(consts({2}), ivec({N, c(128)}));
  const Case cases[] = {
      {"axis 1", {"Gather", {x({5, 7, 2}), typed(I64, consts({3, 4}))}, {{"axis", int_attr(1)}}}, consts({5, 3, 4, 2})},
      // Indices of unknown rank may bring any number of axes: no rank is guessed.
      {"indices of unknown rank", {"Gather", {x({5, 7}), unknown()}, {{"axis", int_attr(1)}}}, std::nullopt},
      {"scalar indices", {"Gather", {x({5, 7}), typed(I64, {})}, {{"axis", int_attr(1)}}}, consts({5})},
      {"known vector", {"Gather", {n128, ints({1})}}, consts({1}), ivec({c(128)})},
      {"known scalar, negative", {"Gather", {known(consts({3}), ivec({N, c(3), S})), known({}, ShapeData::scalar(I64, c(-1)))}},
       Shape{}, ShapeData::scalar(I64, S)},
      {"index outside", {"Gather", {n128, ints({2})}}, consts({1})},
      {"index below the start", {"Gather", {n128, ints({-3})}}, consts({1})},
      {"axis 1 carries nothing", {"Gather", {known(consts({1, 2}), ivec({c(4), c(5)})), ints({0})}, {{"axis", int_attr(1)}}},
       consts({1, 1})},
      {"elements", {"GatherElements", {x({3, 4}), typed(I64, {N, c(2)})}, {{"axis", int_attr(-2)}}}, Shape{N, c(2)}},
      {"elements, data unknown", {"GatherElements", {unknown(), typed(I64, consts({2}))}}, std::nullopt},
      {"nd batch", {"GatherND", {x({4, 5, 6}), typed(I64, consts({4, 1}))}, {{"batch_dims", int_attr(1)}}}, consts({4, 6})},
      {"nd whole tuples", {"GatherND", {x({4, 5, 6}), typed(I64, consts({4, 2}))}, {{"batch_dims", int_attr(1)}}}, consts({4})},
      {"nd plain", {"GatherND", {x({4, 5, 6}), typed(I64, {N, c(3), c(2)})}}, Shape{N, c(3), c(6)}},
      {"nd symbolic depth", {"GatherND", {x({4, 5}), typed(I64, {c(2), S})}}, std::nullopt},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Gather", {typed(F32, {}), ints({0})}}, "op `Gather`: input #0 has invalid rank 0 (Gather data must have rank ≥ 1)"},
      {{"Gather", {x({2}), ints({0})}, {{"axis", int_attr(-2)}}}, "op `Gather`: axis -2 is out of range for rank 1"},
      {{"GatherElements", {typed(F32, {}), ints({0})}}, "op `GatherElements`: input #0 has invalid rank 0 (data must have rank at least 1)"},
      {{"GatherElements", {x({2}), ints({0})}, {{"axis", int_attr(1)}}}, "op `GatherElements`: axis 1 is outside [-1, 1)"},
      {{"GatherElements", {x({2, 2}), ints({0})}}, "op `GatherElements`: input #1 has invalid rank 1 (indices rank must equal data rank 2)"},
      {{"GatherND", {x({2}), typed(I64, {})}}, "op `GatherND`: input #1 has invalid rank 0 (indices must have rank at least 1)"},
      {{"GatherND", {x({2}), typed(I64, consts({1, 1}))}, {{"batch_dims", int_attr(-1)}}},
       "op `GatherND`: batch_dims must be non-negative, found -1"},
      {{"GatherND", {x({2, 3}), typed(I64, consts({1, 3}))}},
       "op `GatherND`: batch_dims 0 and index depth 3 are incompatible with data rank 2 and indices rank 2"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(MovementHandlersTest, Scatters) {
  const InferredValue cache = x({1, 8, 16, 64});
  const Case cases[] = {
      {"elements", {"ScatterElements", {x({3, 4}), typed(I64, consts({1, 2})), x({1, 2})}}, consts({3, 4})},
      {"nd", {"ScatterND", {x({4, 5}), typed(I64, consts({3, 1})), x({3, 5})}}, consts({4, 5})},
      {"nd symbolic depth", {"ScatterND", {x({4, 5}), typed(I64, {c(3), S}), x({3})}}, consts({4, 5})},
      {"cache update", {"TensorScatter", {cache, x({1, 8, 4, 64})}, {}, 1, 24}, consts({1, 8, 16, 64})},
      {"cache update, symbolic", {"TensorScatter", {cache, typed(F32, {N, c(8), M, c(64)})}, {}, 1, 24}, consts({1, 8, 16, 64})},
      {"trilu", {"Trilu", {x({2, 3})}}, consts({2, 3})},
      {"trilu, empty k slot", {"Trilu", {x({2, 3}), x({1})}, {}, 1, 21, "", false, {1}}, consts({2, 3})},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Scatter", {typed(F32, {})}, {}, 1, 9}, "op `Scatter`: input #0 has invalid rank 0 (data must have rank at least 1)"},
      {{"ScatterElements", {typed(F32, {})}}, "op `ScatterElements`: input #0 has invalid rank 0 (data must have rank at least 1)"},
      {{"ScatterElements", {x({3}), ints({0})}, {{"axis", int_attr(1)}}}, "op `ScatterElements`: axis 1 is out of range for rank 1"},
      {{"ScatterElements", {x({3, 4}), typed(I64, consts({1, 2})), x({2})}},
       "op `ScatterElements`: input #2 has invalid rank 1 (input must have the same rank 2 as data)"},
      {{"ScatterND", {x({4, 5}), typed(I64, consts({3, 3}))}}, "op `ScatterND`: indices last dimension 3 exceeds data rank 2"},
      {{"ScatterND", {x({4, 5}), typed(I64, consts({3, 1})), x({3})}},
       "op `ScatterND`: input #2 has invalid rank 1 (updates rank must be 2)"},
      {{"TensorScatter", {cache, x({1, 8, 20, 64})}, {}, 1, 24}, "op `TensorScatter`: update sequence length 20 exceeds cache capacity 16 at axis 2"},
      {{"TensorScatter", {cache, x({2, 8, 4, 64})}, {}, 1, 24},
       "op `TensorScatter`: update dimension 2 at index 0 must match past_cache dimension 1; only the sequence axis 2 may differ"},
      {{"TensorScatter", {cache}, {{"axis", int_attr(-4)}}, 1, 24}, "op `TensorScatter`: axis must not select the batch dimension"},
      {{"TensorScatter", {x({4})}, {}, 1, 24}, "op `TensorScatter`: input #0 has invalid rank 1 (past_cache must have rank at least 2 (batch and sequence))"},
      {{"Trilu", {x({2, 3}), x({1})}}, "op `Trilu`: input #1 has invalid rank 1 (k must be a scalar)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

// Exported attention blocks rebuild a target shape from pieces of the
// input's own shape: Shape -> Gather(0), Gather(1) -> Unsqueeze -> Concat
// with constants -> Reshape. Every extent must come out exact.
TEST(MovementHandlersTest, ShapeGatherConcatReshapeChainResolves) {
  using ir::Dim;
  ir::Graph g;
  const auto value = [&g] {
    ir::ValueId v = g.add_value(DataType::Undefined, {});
    g.mark_dtype_unknown(v);
    g.mark_shape_unknown(v);
    return v;
  };
  const auto int_init = [&g](std::vector<int64_t> v, std::vector<uint64_t> dims) {
    std::vector<Dim> shape;
    for (uint64_t d : dims) shape.push_back(Dim::fixed(d));
    const ir::ValueId id = g.add_value(DataType::Int64, std::move(shape));
    ir::TensorData t;
    t.dtype = DataType::Int64;
    t.dims = dims;
    t.data = support::Bytes::copy_of(std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8));
    g.set_initializer(id, ir::InitializerData{std::move(t)});
    return id;
  };
  const auto node = [&g](std::string op, std::vector<std::optional<ir::ValueId>> in, ir::ValueId out, Attrs attrs = {}) {
    ir::Node n;
    n.op_type = std::move(op);
    n.inputs = std::move(in);
    n.outputs = {out};
    n.attributes = std::move(attrs);
    g.add_node(std::move(n));
  };
  // x: [batch, seq, 768] with batch and seq named by the model.
  const ir::ValueId x = g.add_value(DataType::Float32, {Dim::symbolic(SymbolId(1)), Dim::symbolic(SymbolId(2)), Dim::fixed(768)});
  g.add_input(x);
  const ir::ValueId zero = int_init({0}, {}), one = int_init({1}, {}), axes0 = int_init({0}, {1});
  const ir::ValueId heads = int_init({12, 64}, {2});
  const ir::ValueId shape = value(), b = value(), t = value(), b1 = value(), t1 = value(), target = value(), y = value();
  node("Shape", {x}, shape);
  node("Gather", {shape, zero}, b, {{"axis", int_attr(0)}});
  node("Gather", {shape, one}, t, {{"axis", int_attr(0)}});
  node("Unsqueeze", {b, axes0}, b1);
  node("Unsqueeze", {t, axes0}, t1);
  node("Concat", {b1, t1, heads}, target, {{"axis", int_attr(0)}});
  node("Reshape", {x, target}, y);

  auto report = infer_graph_shapes(default_registry(), g, OpsetImports{{"", 17}});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(g.value(target).shape, std::vector<Dim>{Dim::fixed(4)});
  EXPECT_EQ(g.value(y).shape, (std::vector<Dim>{Dim::symbolic(SymbolId(1)), Dim::symbolic(SymbolId(2)), Dim::fixed(12),
                                                Dim::fixed(64)}));
  EXPECT_EQ(g.value(y).dtype, DataType::Float32);
  EXPECT_EQ(report->fresh_symbols, 0u);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
