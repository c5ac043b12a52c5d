#include "dovra-ir/id_lists.hpp"

#include <gtest/gtest.h>

#include "testing/fault.hpp"

#include <unordered_set>

#include "graph_fixture.hpp"

namespace dovra::ir {
namespace {

using testing::make_node;
using testing::raw;
using testing::scalar;
using Table = std::vector<std::optional<uint32_t>>;

std::vector<uint32_t> raw_values(const std::vector<ValueId>& ids) {
  std::vector<uint32_t> out;
  for (ValueId id : ids) out.push_back(id.value);
  return out;
}

TEST(IdLists, ZeroIndegreeNodesSkipVacantSlots) {
  const std::pair<std::vector<uint64_t>, std::vector<uint32_t>> cases[] = {
      {{0, kVacantIndegree, 2, 0}, {0, 3}},
      {{}, {}},
      {{kVacantIndegree, kVacantIndegree}, {}},
      {{1, 1}, {}},
      {{0, 0, 0}, {0, 1, 2}},
  };
  for (const auto& [counts, ready] : cases) EXPECT_EQ(raw(zero_indegree_nodes(counts)), ready);
}

TEST(IdLists, LiveValueIdsAscendOverOccupiedSlots) {
  Arena<Value, ValueId> values;
  EXPECT_TRUE(live_value_ids(values).empty());
  for (int i = 0; i < 4; ++i) values.insert(Value{});
  values.remove(ValueId(1));
  values.remove(ValueId(3));
  EXPECT_EQ(raw_values(live_value_ids(values)), (std::vector<uint32_t>{0, 2}));
  values.insert(Value{});  // reuses 3
  EXPECT_EQ(raw_values(live_value_ids(values)), (std::vector<uint32_t>{0, 2, 3}));
}

class ProducerDenseIndices : public ::testing::Test {
 protected:
  void SetUp() override {
    input = scalar(g);
    g.add_input(input);
    produced = scalar(g);
    for (int i = 0; i < 3; ++i) g.add_node(make_node("Filler", {}, {}));
    producer = g.add_node(make_node("Relu", {input}, {produced}));  // NodeId(3)
  }
  Graph g;
  ValueId input, produced;
  NodeId producer;
};

TEST_F(ProducerDenseIndices, CopiesTheProducersEntry) {
  const ValueId ids[] = {produced, input, produced};
  const Table table = {std::nullopt, 0, 1, 5};
  EXPECT_EQ(producer_dense_indices(ids, g, table), (Table{5, std::nullopt, 5}));
  // A producer without a dense index gives none, not a fault.
  const Table no_entry = {0, 1, 2, std::nullopt};
  EXPECT_EQ(producer_dense_indices(ids, g, no_entry), (Table{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(producer_dense_indices({}, g, table).empty());
}

TEST_F(ProducerDenseIndices, FaultsOnDeadValuesAndShortTables) {
  const Table table = {0, 1, 2, 3};
  for (ValueId dead : {ValueId(99), ValueId(2)}) {
    const ValueId ids[] = {input, dead};
    EXPECT_EQ(dovra::testing::fault_message([&] { (void)producer_dense_indices(ids, g, table); }),
              "value id not live in graph");
  }
  const ValueId ids[] = {produced};
  EXPECT_THROW((void)producer_dense_indices(ids, g, Table{0, 1}), support::InternalFault);
}

TEST(IdLists, ValueSetFlagsWorkWithSetsAndMaps) {
  const ValueId ids[] = {ValueId(4), ValueId(0), ValueId(4), ValueId(9)};
  const std::unordered_set<ValueId> set = {ValueId(4), ValueId(7)};
  EXPECT_EQ(value_set_flags(ids, set), (std::vector<bool>{true, false, true, false}));
  std::unordered_map<ValueId, InitializerData> initializers;
  initializers[ValueId(9)] = InitializerData{};
  EXPECT_EQ(value_set_flags(ids, initializers), (std::vector<bool>{false, false, false, true}));
  EXPECT_TRUE(value_set_flags({}, set).empty());
}

}  // namespace
}  // namespace dovra::ir
