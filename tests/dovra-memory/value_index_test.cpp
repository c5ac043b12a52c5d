#include "dovra-memory/value_index.hpp"

#include <gtest/gtest.h>

namespace dovra::memory {
namespace {

using DT = ir::DataType;

// Values 0..9; 3 and 9 share a name, 5 is unnamed, 6 is removed.
ir::Graph named_graph() {
  ir::Graph g;
  for (int i = 0; i < 10; ++i) {
    ir::ValueId v = g.add_value(DT::Float32, {});
    if (i != 5) g.value_mut(v).name = "v" + std::to_string(i);
  }
  g.value_mut(ir::ValueId(3)).name = "shared";
  g.value_mut(ir::ValueId(9)).name = "shared";
  g.prune_value(ir::ValueId(6));
  return g;
}

TEST(ValueIndex, NamesIndexLiveNamedValuesLaterIdWinning) {
  ir::Graph g = named_graph();
  auto owned = index_named_values(g.values.slots());
  auto borrowed = index_named_values_borrowed(g.values.slots());
  EXPECT_EQ(owned.size(), 7u);  // ten values, one unnamed, one removed, one name shared
  EXPECT_EQ(owned.at("shared"), ir::ValueId(9));
  EXPECT_EQ(borrowed.at("shared"), ir::ValueId(9));
  EXPECT_FALSE(owned.contains("v6"));
  EXPECT_EQ(owned.at("v8"), ir::ValueId(8));
  for (const auto& [name, id] : owned) EXPECT_EQ(borrowed.at(name), id);
  // A tail of the arena counts its ids from the first one passed.
  auto tail = index_named_values(ValueSlots(g.values.slots()).subspan(7), 7);
  EXPECT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail.at("v7"), ir::ValueId(7));
}

TEST(ValueIndex, RestrictDimsKeepsOnlyTheSetsEntries) {
  DimsMap dims{{ir::ValueId(1), {2, 3}}, {ir::ValueId(2), {4}}, {ir::ValueId(3), {}}};
  auto kept = restrict_dims_to_values({ir::ValueId(1), ir::ValueId(3), ir::ValueId(8)}, dims);
  EXPECT_EQ(kept, (DimsMap{{ir::ValueId(1), {2, 3}}, {ir::ValueId(3), {}}}));
}

}  // namespace
}  // namespace dovra::memory
