#include "dovra-memory/activation_plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dovra-memory/activation_plan_switch.hpp"
#include "dovra-memory/plan_fixture.hpp"

namespace dovra::memory {
namespace {

using namespace testing;
using DT = ir::DataType;

// Byte sizes given as Uint8 vectors unless a test needs another type.
struct Sizes {
  DimsMap run, buffer;
  DTypeMap dtypes;
  void bytes(ValueId v, uint64_t n) {
    run[v] = {n};
    dtypes[v] = DT::Uint8;
  }
  ValueSizeSources sources() const { return {run, buffer, dtypes}; }
};

ActivationPlanOutcome plan_of(const ir::Graph& g, const Sizes& sizes,
                              const ViewSources& views = kNoViews,
                              const SubgraphReads& reads = kNoSubgraphReads) {
  return plan_activation_memory(g, views, reads, sizes.sources());
}

ActivationMemoryPlan planned(const ActivationPlanOutcome& outcome) {
  EXPECT_NE(outcome.planned(), nullptr) << outcome.debug();
  return outcome.planned() ? *outcome.planned() : ActivationMemoryPlan{};
}

// A chain where each step makes one value of the given size that the next
// step reads; the last one is a graph output.
ir::Graph chain(Sizes& sizes, std::vector<uint64_t> bytes, std::vector<ValueId>& made) {
  ir::Graph g;
  made = new_values(g, bytes.size());
  for (size_t k = 0; k < bytes.size(); ++k) {
    add_op(g, {k ? std::optional(made[k - 1]) : std::nullopt}, {made[k]});
    sizes.bytes(made[k], bytes[k]);
  }
  g.add_output(made.back());
  return g;
}

TEST(ActivationPlan, ChainOfThreeSharesTheFirstSlot) {
  Sizes sizes;
  std::vector<ValueId> v;
  ir::Graph g = chain(sizes, {100, 60, 80}, v);
  ActivationMemoryPlan plan = planned(plan_of(g, sizes));
  EXPECT_EQ(plan.slots, (std::vector<MemorySlot>{{100, 0}, {60, 1}}));
  EXPECT_EQ(plan.assignments,
            (std::unordered_map<ValueId, uint32_t>{{v[0], 0}, {v[1], 1}, {v[2], 0}}));
  EXPECT_EQ(plan.peak_bytes, 160u);
  EXPECT_EQ(plan.naive_bytes, 240u);
  EXPECT_EQ(plan.num_slots, 2u);
  EXPECT_DOUBLE_EQ(plan.savings_ratio, 1.0 - 160.0 / 240.0);
  EXPECT_EQ(plan_of(g, sizes).debug(),
            "Planned(ActivationMemoryPlan { slots: [MemorySlot { size_bytes: 100, index: 0 }, "
            "MemorySlot { size_bytes: 60, index: 1 }], assignments: {ValueId(0): 0, ValueId(1): 1, "
            "ValueId(2): 0}, peak_bytes: 160, num_slots: 2, naive_bytes: 240, savings_ratio: "
            "0.33333333333333337 })");
}

TEST(ActivationPlan, EmptyGraphAndCycle) {
  ir::Graph empty;
  EXPECT_EQ(plan_of(empty, {}), (ActivationPlanOutcome{ActivationPlanOutcome::Planned{}}));
  EXPECT_EQ(planned(plan_of(empty, {})).savings_ratio, 0.0);

  ir::Graph cyclic;
  auto v = new_values(cyclic, 2);
  add_op(cyclic, {v[1]}, {v[0]});
  add_op(cyclic, {v[0]}, {v[1]});
  EXPECT_TRUE(plan_of(cyclic, {}).no_order());
  EXPECT_EQ(plan_of(cyclic, {}).debug(), "NoOrder");
}

// Nodes make the values in descending id order, so the report's ascending
// order is the planner's doing.
TEST(ActivationPlan, AnyUnknownSizeCancelsThePlan) {
  ir::Graph g;
  auto v = new_values(g, 7);
  for (int k = 6; k >= 0; --k) add_op(g, {}, {v[k]});
  Sizes s;
  s.run[v[1]] = {4};                                     // no element type
  s.dtypes[v[2]] = DT::Undefined, s.run[v[2]] = {4};     // Undefined has no size
  s.dtypes[v[3]] = DT::Uint8, s.run[v[3]] = {1ull << 32, 1ull << 32};
  s.buffer[v[3]] = {4};                                  // the run's shape still wins
  s.dtypes[v[4]] = DT::Float64, s.run[v[4]] = {1ull << 61};  // count fits, bytes do not
  s.dtypes[v[5]] = DT::Float32, s.buffer[v[5]] = {4};    // known from the buffer
  s.dtypes[v[6]] = DT::Int64, s.run[v[6]] = {2}, s.buffer[v[6]] = {1000};
  // v[0] has no shape at all.
  ActivationPlanOutcome outcome = plan_of(g, s);
  ASSERT_NE(outcome.unknown_sizes(), nullptr) << outcome.debug();
  EXPECT_EQ(*outcome.unknown_sizes(), (std::vector<ValueId>{v[0], v[1], v[2], v[3], v[4]}));
  EXPECT_EQ(outcome.debug(),
            "UnknownSizes([ValueId(0), ValueId(1), ValueId(2), ValueId(3), ValueId(4)])");

  // The known two: 16 bytes from the buffer's shape, 16 from the run's.
  for (int k = 0; k < 5; ++k) g.value_mut(v[k]).producer.reset();
  EXPECT_EQ(planned(plan_of(g, s)).naive_bytes, 32u);
}

TEST(ActivationPlan, TotalsBeyond64BitsAreRefusedNotWrapped) {
  for (uint64_t second : {(1ull << 63) - 1, 1ull << 63}) {
    ir::Graph g;
    auto v = new_values(g, 2);
    add_op(g, {}, {v[0]});
    add_op(g, {}, {v[1]});
    Sizes s;
    s.bytes(v[0], 1ull << 63);
    s.bytes(v[1], second);
    ActivationPlanOutcome outcome = plan_of(g, s);
    if (second < (1ull << 63)) {
      ActivationMemoryPlan plan = planned(outcome);
      EXPECT_EQ(plan.naive_bytes, ~0ull);
      EXPECT_EQ(plan.peak_bytes, 1ull << 63);  // the second reuses the first slot
    } else {
      ASSERT_NE(outcome.unknown_sizes(), nullptr) << outcome.debug();
      EXPECT_EQ(*outcome.unknown_sizes(), v);
    }
  }
}

// Step 0 makes four values (50, 30, 30, 80 bytes) that step 1 reads; step 2
// then asks for slots for the sizes of one row, all graph outputs.
TEST(ActivationPlan, FreeSlotsAreTakenByBestFit) {
  struct Row { std::vector<uint64_t> needs; std::vector<uint32_t> slots; uint64_t num_slots; };
  const Row rows[] = {
      {{0}, {1}, 4},            // zero bytes: the smallest free slot, lowest index
      {{30, 30}, {1, 2}, 4},    // equal sizes: lower index first
      {{30, 30, 30}, {1, 2, 0}, 4},
      {{31}, {0}, 4},
      {{51}, {3}, 4},
      {{81}, {4}, 5},           // larger than every free slot: a new one
      {{81, 80}, {4, 3}, 5},
  };
  for (const Row& row : rows) {
    ir::Graph g;
    Sizes s;
    auto early = new_values(g, 4);
    const uint64_t early_bytes[] = {50, 30, 30, 80};
    for (int k = 0; k < 4; ++k) s.bytes(early[k], early_bytes[k]);
    add_op(g, {}, early);
    add_op(g, {early[0], early[1], early[2], early[3]}, {});
    auto late = new_values(g, row.needs.size());
    for (size_t k = 0; k < late.size(); ++k) {
      s.bytes(late[k], row.needs[k]);
      g.add_output(late[k]);
    }
    add_op(g, {}, late);
    ActivationMemoryPlan plan = planned(plan_of(g, s));
    std::vector<uint32_t> got;
    for (ValueId l : late) got.push_back(plan.assignments.at(l));
    EXPECT_EQ(got, row.slots) << "needs " << ::testing::PrintToString(row.needs);
    EXPECT_EQ(plan.num_slots, row.num_slots);
    for (const MemorySlot& slot : plan.slots) EXPECT_EQ(plan.slots[slot.index], slot);
    EXPECT_EQ(plan.slots[3].size_bytes, 80u);  // free slots never grow
  }
}

TEST(ActivationPlan, ZeroByteValuesStillGetSlots) {
  ir::Graph g;
  auto v = new_values(g, 2);
  add_op(g, {}, {v[0]});
  add_op(g, {v[0]}, {v[1]});
  Sizes s;
  s.dtypes[v[0]] = DT::String, s.run[v[0]] = {1000};
  s.dtypes[v[1]] = DT::Float32, s.run[v[1]] = {3, 0};
  ActivationMemoryPlan plan = planned(plan_of(g, s));
  EXPECT_EQ(plan.slots, (std::vector<MemorySlot>{{0, 0}, {0, 1}}));
  EXPECT_EQ(plan.assignments.size(), 2u);
  EXPECT_EQ(plan.savings_ratio, 0.0);
}

// An output never takes the slot its own node's input gives up; the next
// step can.
TEST(ActivationPlan, ReleasesFollowTheStepsAllocations) {
  Sizes s;
  std::vector<ValueId> v;
  ir::Graph g = chain(s, {10, 10, 10, 10}, v);
  ActivationMemoryPlan plan = planned(plan_of(g, s));
  EXPECT_EQ(plan.num_slots, 2u);
  EXPECT_NE(plan.assignments.at(v[0]), plan.assignments.at(v[1]));
  EXPECT_EQ(plan.assignments.at(v[0]), plan.assignments.at(v[2]));
  EXPECT_EQ(plan.assignments.at(v[1]), plan.assignments.at(v[3]));
}

// Three values of 10 bytes each at steps 0..2, then one at step 3, under
// different rules for the first: read never, graph output, read late through
// a view, read late inside a subgraph.
TEST(ActivationPlan, WhatKeepsASlotTaken) {
  enum Rule { NeverRead, GraphOutput, ViewReadLate, SubgraphReadLate };
  struct Row { Rule rule; uint64_t num_slots; bool first_slot_reused; };
  const Row rows[] = {
      {NeverRead, 1, true},
      {GraphOutput, 2, false},
      {ViewReadLate, 2, false},
      {SubgraphReadLate, 2, false},
  };
  for (const Row& row : rows) {
    ir::Graph g;
    Sizes s;
    auto v = new_values(g, 5);
    ValueId view = v[4];
    for (int k = 0; k < 4; ++k) s.bytes(v[k], 10);
    add_op(g, {}, {v[0]});
    add_op(g, {row.rule == ViewReadLate ? std::optional(v[0]) : std::nullopt}, {v[1], view});
    add_op(g, {}, {v[2]});
    const auto late_read = row.rule == ViewReadLate ? std::optional(view) : std::nullopt;
    NodeId last = add_op(g, {late_read}, {v[3]});
    if (row.rule == GraphOutput) g.add_output(v[0]);
    const ViewSources views{{view, v[0]}};
    SubgraphReads reads;
    if (row.rule == SubgraphReadLate) reads[last] = {v[0]};
    ActivationMemoryPlan plan = planned(plan_of(g, s, views, reads));
    EXPECT_EQ(plan.num_slots, row.num_slots) << row.rule;
    EXPECT_FALSE(plan.assignments.contains(view));
    EXPECT_EQ(plan.assignments.at(v[1]) == plan.assignments.at(v[0]), row.first_slot_reused)
        << row.rule;
    EXPECT_EQ(plan.naive_bytes, 40u);  // the view adds nothing
  }
}

TEST(ActivationPlan, InputsAndInitializersAreNotPlanned) {
  ir::Graph g;
  ValueId in = new_input(g), w = new_initializer(g), out = new_value(g);
  add_op(g, {in, w}, {out});
  Sizes s;
  for (ValueId v : {in, w, out}) s.bytes(v, 64);
  ActivationMemoryPlan plan = planned(plan_of(g, s));
  EXPECT_EQ(plan.assignments, (std::unordered_map<ValueId, uint32_t>{{out, 0}}));
  EXPECT_EQ(plan.naive_bytes, 64u);
}

TEST(ActivationPlan, OddGraphsStillPlaceEveryValueOnce) {
  ir::Graph g;
  auto v = new_values(g, 3);
  add_op(g, {}, {v[0], v[0]});              // an output listed twice
  g.value_mut(v[2]).producer = NodeId(50);  // a producer that is not in the graph
  Sizes s;
  for (ValueId x : v) s.bytes(x, 8);
  ActivationMemoryPlan plan = planned(plan_of(g, s));
  EXPECT_EQ(plan.assignments.size(), 2u);
  EXPECT_EQ(plan.num_slots, 2u);
  EXPECT_EQ(plan.naive_bytes, 16u);

  ir::Graph no_nodes;  // the same without any step to run
  ValueId lone = new_value(no_nodes);
  no_nodes.value_mut(lone).producer = NodeId(3);
  s.bytes(lone, 8);
  EXPECT_EQ(planned(plan_of(no_nodes, s)).assignments.size(), 1u);
}

TEST(ActivationPlanSwitch, ValuesThatTurnItOn) {
  struct Row { std::optional<std::string_view> plan, profile; bool on; };
  const Row rows[] = {
      {"1", std::nullopt, true},   {"true", std::nullopt, true}, {"TRUE", std::nullopt, true},
      {"tRuE", std::nullopt, true}, {"0", "1", true},             {std::nullopt, "True", true},
      {"1", "0", true},            {" 1", std::nullopt, false},  {"true ", std::nullopt, false},
      {"yes", "on", false},        {"on", "yes", false},         {"", "", false},
      {"10", "truee", false},      {std::nullopt, std::nullopt, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(activation_plan_switch_on(r.plan, r.profile), r.on)
        << r.plan.value_or("<unset>") << " / " << r.profile.value_or("<unset>");
}

// The only test in this binary that reads the process's switch, so its
// first answer is decided here.
TEST(ActivationPlanSwitch, FirstAnswerHoldsForTheProcess) {
  ::setenv(kActivationPlanVar, "0", 1);
  ::setenv(kExecPhaseProfileVar, "TRUE", 1);
  EXPECT_TRUE(activation_memory_plan_enabled());
  ::unsetenv(kActivationPlanVar);
  ::unsetenv(kExecPhaseProfileVar);
  EXPECT_TRUE(activation_memory_plan_enabled());
}

}  // namespace
}  // namespace dovra::memory
