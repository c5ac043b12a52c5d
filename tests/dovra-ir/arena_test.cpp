#include <gtest/gtest.h>

#include "dovra-ir/arena.hpp"
#include "testing/fault.hpp"
#include "dovra-ir/ids.hpp"

namespace dovra::ir {
namespace {

struct Rec {
  NodeId id;
  int payload = 0;
};

TEST(Arena, ReusesMostRecentlyFreedIdFirst) {
  Arena<Rec, NodeId> a;
  EXPECT_EQ(a.insert({{}, 1}).value, 0u);
  EXPECT_EQ(a.insert({{}, 2}).value, 1u);
  EXPECT_EQ(a.insert({{}, 3}).value, 2u);
  ASSERT_TRUE(a.remove(NodeId(0)));
  ASSERT_TRUE(a.remove(NodeId(2)));
  EXPECT_EQ(a.len(), 1u);
  EXPECT_EQ(a.slot_count(), 3u);  // the high-water mark stays
  EXPECT_EQ(a.insert({}).value, 2u);
  EXPECT_EQ(a.insert({}).value, 0u);
  EXPECT_EQ(a.insert({}).value, 3u);
  EXPECT_EQ(a.len(), 4u);
}

TEST(Arena, RecordCarriesItsSlotAsId) {
  Arena<Rec, NodeId> a;
  a.insert({NodeId(99), 7});
  ASSERT_NE(a.get(NodeId(0)), nullptr);
  EXPECT_EQ(a.get(NodeId(0))->id.value, 0u);
}

TEST(Arena, RemovingVacantOrOutOfRangeIdChangesNothing) {
  Arena<Rec, NodeId> a;
  a.insert({});
  ASSERT_TRUE(a.remove(NodeId(0)));
  EXPECT_FALSE(a.remove(NodeId(0)));   // vacant
  EXPECT_FALSE(a.remove(NodeId(5)));   // beyond the slots
  EXPECT_EQ(a.free_list().size(), 1u);
  EXPECT_EQ(a.len(), 0u);
  EXPECT_FALSE(a.contains(NodeId(0)));
}

TEST(Arena, ExhaustionIsAFaultNotAWrap) {
  Arena<Rec, NodeId> a(2);
  a.insert({});
  a.insert({});
  EXPECT_EQ(dovra::testing::fault_message([&] { a.insert({}); }), "arena exhausted: no 32-bit id left");
  // A freed id can still be handed out.
  a.remove(NodeId(1));
  EXPECT_EQ(a.insert({}).value, 1u);
}

}  // namespace
}  // namespace dovra::ir
