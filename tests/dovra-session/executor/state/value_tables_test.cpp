// Value buffers are resized only when shapes change, symbols bind once, and
// reading a value back never hands out fewer bytes than its shape needs.
#include "dovra-session/executor/state/value_tables.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "dovra-session/counting_provider.hpp"

namespace dovra::session {
namespace {

using testing::CountingProvider;

TEST(ValueTables, BuffersFollowShapes) {
  CountingProvider provider;
  ValueTables tables;
  ir::ValueId v(4);
  std::vector<uint64_t> a{2, 3}, b{0};
  ASSERT_TRUE(ensure_value_buffer(tables, provider, v, ir::DataType::Float32, a));
  ASSERT_TRUE(ensure_value_buffer(tables, provider, v, ir::DataType::Float32, a));
  EXPECT_EQ(provider.allocations, 1);
  EXPECT_EQ(tables.buffers.at(v).len(), 24u);
  ASSERT_TRUE(ensure_value_buffer(tables, provider, v, ir::DataType::Float32, b));
  EXPECT_EQ(provider.allocations, 2);
  EXPECT_EQ(provider.deallocations, 1);
  EXPECT_EQ(tables.buffers.at(v).len(), 1u);  // an empty value still owns a byte

  provider.fail_allocate = true;
  EXPECT_FALSE(ensure_value_buffer(tables, provider, v, ir::DataType::Float32, a));
  EXPECT_FALSE(tables.buffers.contains(v));  // the old buffer is already returned
  EXPECT_EQ(tables.buffers.size(), tables.shapes.size());
}

TEST(ValueTables, BindSymbolicDims) {
  ir::SymbolId batch(0);
  std::vector<ir::Dim> declared{ir::Dim::symbolic(batch), ir::Dim::fixed(3)};
  SymbolBindings bindings;
  std::vector<uint64_t> wrong{2, 4}, right{2, 3}, other_batch{5, 3};
  EXPECT_FALSE(bind_symbolic_dims(declared, wrong, bindings));
  EXPECT_EQ(bindings.at(batch), 2u);  // bound before the mismatch, and kept
  EXPECT_TRUE(bind_symbolic_dims(declared, right, bindings));
  EXPECT_FALSE(bind_symbolic_dims(declared, other_batch, bindings));
  EXPECT_EQ(resolve_dims(declared, bindings), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(resolve_dims(declared, SymbolBindings{}), std::nullopt);
}

TEST(ValueTables, MaterializeReadsEveryForm) {
  CountingProvider provider;
  ValueTables tables;
  ir::Graph graph;
  ir::ValueId src = graph.add_value(ir::DataType::Int32, {ir::Dim::fixed(2), ir::Dim::fixed(3)});
  ir::ValueId view = graph.add_value(ir::DataType::Int32, {ir::Dim::fixed(3), ir::Dim::fixed(2)});
  ir::ValueId missing = graph.add_value(ir::DataType::Int32, {ir::Dim::fixed(1)});
  std::vector<uint64_t> dims{2, 3};
  ASSERT_TRUE(ensure_value_buffer(tables, provider, src, ir::DataType::Int32, dims));
  int32_t values[6] = {0, 1, 2, 3, 4, 5};
  std::memcpy(tables.buffers.at(src).data(), values, sizeof values);

  auto whole = materialize_value(tables, provider, graph, src, dims, ir::DataType::Int32);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole.value().size(), 24u);

  // The transpose of the source, read through strides.
  tables.views[view] = ValueView{src, {3, 2}, {1, 3}, 0};
  std::vector<uint64_t> tdims{3, 2};
  auto transposed = materialize_value(tables, provider, graph, view, tdims, ir::DataType::Int32);
  ASSERT_TRUE(transposed);
  std::vector<int32_t> got(6);
  std::memcpy(got.data(), transposed.value().data(), 24);
  EXPECT_EQ(got, (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));

  auto packed = materialize_value(tables, provider, graph, view, tdims, ir::DataType::Uint4);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().display(),
            fmt::format("internal executor error: cannot materialize sub-byte view value#{}", view.value));

  std::vector<uint64_t> one{1};
  auto none = materialize_value(tables, provider, graph, missing, one, ir::DataType::Int32);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            fmt::format("internal executor error: value#{} not produced", missing.value));

  // A buffer smaller than the shape asks for is refused, not truncated.
  std::vector<uint64_t> bigger{4, 3};
  EXPECT_FALSE(materialize_value(tables, provider, graph, src, bigger, ir::DataType::Int32));
}

}  // namespace
}  // namespace dovra::session
