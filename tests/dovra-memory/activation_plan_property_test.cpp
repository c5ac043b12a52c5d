// Properties of liveness and slot planning on random graphs, checked against
// plain reference computations written the slow, obvious way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "dovra-memory/activation_plan.hpp"
#include "dovra-memory/plan_fixture.hpp"

namespace dovra::memory {
namespace {

using namespace testing;
using IntervalMap = std::map<ValueId, LiveInterval>;
using SlotMap = std::map<ValueId, uint32_t>;

struct RandomCase {
  ir::Graph graph;
  ViewSources views;
  SubgraphReads reads;
  DimsMap run_dims, buffer_dims;
  DTypeMap dtypes;
};

// A random DAG: inputs and weights, nodes that read earlier values (some
// slots repeated or absent), views of earlier values, reads through
// subgraph bodies, and random outputs. Nodes are added in shuffled order so
// that node ids and steps differ.
RandomCase random_case(std::mt19937_64& rng) {
  RandomCase c;
  ir::Graph& g = c.graph;
  auto pick = [&](uint64_t n) { return rng() % n; };
  std::vector<ValueId> pool;
  for (uint64_t k = pick(3); k > 0; --k) pool.push_back(new_input(g));
  for (uint64_t k = pick(3); k > 0; --k) pool.push_back(new_initializer(g));
  const uint64_t node_count = 1 + pick(30);
  std::vector<ir::Node> nodes;
  for (uint64_t n = 0; n < node_count; ++n) {
    ir::Node node;
    node.op_type = "Op";
    for (uint64_t k = pick(4); k > 0 && !pool.empty(); --k)
      node.inputs.push_back(pick(8) == 0 ? std::nullopt : std::optional(pool[pick(pool.size())]));
    for (uint64_t k = 1 + pick(3); k > 0; --k) {
      ValueId out = new_value(g);
      if (!pool.empty() && pick(5) == 0) c.views.emplace(out, pool[pick(pool.size())]);
      node.outputs.push_back(out);
    }
    for (uint64_t k = pick(3) == 0 ? pick(3) : 0; k > 0 && !pool.empty(); --k)
      c.reads[NodeId(static_cast<uint32_t>(n))].push_back(pool[pick(pool.size())]);
    pool.insert(pool.end(), node.outputs.begin(), node.outputs.end());
    nodes.push_back(std::move(node));
  }
  // Node ids follow the shuffled insertion; the reads are keyed by position
  // in `nodes`, so re-key them by the id each node receives.
  std::vector<size_t> perm(nodes.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  SubgraphReads reads;
  for (size_t i : perm) {
    NodeId id = g.add_node(nodes[i]);
    if (auto r = c.reads.find(NodeId(static_cast<uint32_t>(i))); r != c.reads.end())
      reads[id] = r->second;
  }
  c.reads = std::move(reads);
  for (ValueId v : pool) {
    if (pick(6) == 0) g.add_output(v);
    const ir::DataType types[] = {ir::DataType::Uint8, ir::DataType::Float32, ir::DataType::Int4,
                                  ir::DataType::String};
    c.dtypes[v] = types[pick(4)];
    (pick(2) ? c.run_dims : c.buffer_dims)[v] = {pick(5), 1 + pick(40)};
    if (pick(4) == 0) c.buffer_dims[v] = {1 + pick(100)};  // a stale buffer shape
  }
  return c;
}

// Reference liveness from the node records themselves, not the consumer
// sets: every read of a value, of a view of it, or through a subgraph, and
// every graph output.
IntervalMap reference_intervals(const RandomCase& c,
                                                    const std::vector<NodeId>& order) {
  const ir::Graph& g = c.graph;
  IntervalMap out;
  std::map<NodeId, uint64_t> step;
  for (uint64_t s = 0; s < order.size(); ++s) step[order[s]] = s;
  for (ValueId v : g.values.ids()) {
    const ir::Value& value = g.value(v);
    if (!value.producer || c.views.contains(v) || g.initializers.contains(v)) continue;
    out[v] = {step.at(*value.producer), step.at(*value.producer)};
  }
  auto extend = [&](ValueId v, uint64_t s) {
    auto it = out.find(resolve_view_root(c.views, v));
    if (it != out.end()) it->second.end = std::max(it->second.end, s);
  };
  for (NodeId n : order) {
    for (const auto& in : g.node(n).inputs)
      if (in) extend(*in, step.at(n));
    if (auto r = c.reads.find(n); r != c.reads.end())
      for (ValueId v : r->second) extend(v, step.at(n));
  }
  for (ValueId v : g.outputs) extend(v, order.size() - 1);
  return out;
}

uint64_t reference_bytes(const RandomCase& c, ValueId v) {
  auto run = c.run_dims.find(v);
  const auto& dims = run != c.run_dims.end() ? run->second : c.buffer_dims.at(v);
  return ir::checked_storage_bytes(c.dtypes.at(v), dims).value();
}

// The best fit as plainly as possible: scan every free slot.
std::vector<MemorySlot> reference_slots(const RandomCase& c, const ValueLiveness& live,
                                        SlotMap& assigned) {
  std::vector<MemorySlot> slots;
  std::vector<uint32_t> free;
  for (uint64_t s = 0; s < live.order.size(); ++s) {
    for (ValueId out : c.graph.node(live.order[s]).outputs) {
      if (!live.intervals.contains(out) || assigned.contains(out)) continue;
      const uint64_t need = reference_bytes(c, out);
      auto best = free.end();
      for (auto it = free.begin(); it != free.end(); ++it)
        if (slots[*it].size_bytes >= need &&
            (best == free.end() || slots[*it].size_bytes < slots[*best].size_bytes ||
             (slots[*it].size_bytes == slots[*best].size_bytes && *it < *best)))
          best = it;
      if (best != free.end()) {
        assigned[out] = *best;
        free.erase(best);
      } else {
        assigned[out] = static_cast<uint32_t>(slots.size());
        slots.push_back({need, static_cast<uint32_t>(slots.size())});
      }
    }
    for (const auto& [v, interval] : live.intervals)
      if (interval.end == s) free.push_back(assigned.at(v));
  }
  return slots;
}

TEST(ActivationPlanProperties, RandomGraphs) {
  std::mt19937_64 rng(0xd0'7a'2024);
  int acyclic = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    RandomCase c = random_case(rng);
    std::optional<ValueLiveness> live = compute_liveness(c.graph, c.views, c.reads);
    ASSERT_TRUE(live.has_value());  // built from earlier values only: no cycle
    ++acyclic;
    const IntervalMap expected = reference_intervals(c, live->order);
    EXPECT_EQ(IntervalMap(live->intervals.begin(), live->intervals.end()),
              expected);
    EXPECT_TRUE(std::is_sorted(live->values.begin(), live->values.end(), [&](ValueId a, ValueId b) {
      return std::pair(live->intervals.at(a).start, a) < std::pair(live->intervals.at(b).start, b);
    }));

    ActivationPlanOutcome outcome =
        plan_activation_memory(c.graph, c.views, c.reads, {c.run_dims, c.buffer_dims, c.dtypes});
    ASSERT_NE(outcome.planned(), nullptr) << outcome.debug();
    const ActivationMemoryPlan& plan = *outcome.planned();
    EXPECT_EQ(outcome, plan_activation_memory(c.graph, c.views, c.reads,
                                              {c.run_dims, c.buffer_dims, c.dtypes}));

    // Every tracked value has one slot large enough; views and untracked
    // values have none.
    ASSERT_EQ(plan.assignments.size(), expected.size());
    uint64_t naive = 0, peak = 0;
    for (const auto& [v, slot] : plan.assignments) {
      ASSERT_TRUE(expected.contains(v));
      ASSERT_LT(slot, plan.slots.size());
      EXPECT_GE(plan.slots[slot].size_bytes, reference_bytes(c, v));
      naive += reference_bytes(c, v);
    }
    for (size_t i = 0; i < plan.slots.size(); ++i) {
      EXPECT_EQ(plan.slots[i].index, i);
      peak += plan.slots[i].size_bytes;
    }
    EXPECT_EQ(plan.naive_bytes, naive);
    EXPECT_EQ(plan.peak_bytes, peak);
    EXPECT_LE(plan.peak_bytes, plan.naive_bytes);
    EXPECT_EQ(plan.num_slots, plan.slots.size());

    // No two values that are live at the same step share a slot: every pair.
    const std::vector<std::pair<ValueId, uint32_t>> pairs(plan.assignments.begin(),
                                                          plan.assignments.end());
    for (size_t i = 0; i < pairs.size(); ++i)
      for (size_t j = i + 1; j < pairs.size(); ++j) {
        if (pairs[i].second != pairs[j].second) continue;
        const LiveInterval a = expected.at(pairs[i].first), b = expected.at(pairs[j].first);
        EXPECT_TRUE(a.end < b.start || b.end < a.start)
            << pairs[i].first.value << " and " << pairs[j].first.value << " share slot "
            << pairs[i].second;
      }
    // So the slots hold at least what is live at any one step.
    for (uint64_t s = 0; s <= live->last_step; ++s) {
      uint64_t live_bytes = 0;
      for (const auto& [v, interval] : expected)
        if (interval.start <= s && s <= interval.end) live_bytes += reference_bytes(c, v);
      EXPECT_GE(plan.peak_bytes, live_bytes) << "step " << s;
    }

    // And the slots are exactly those of a plain scan of the free list.
    SlotMap assigned;
    EXPECT_EQ(plan.slots, reference_slots(c, *live, assigned));
    EXPECT_EQ(SlotMap(plan.assignments.begin(), plan.assignments.end()),
              assigned);
  }
  EXPECT_EQ(acyclic, 400);
}

// Long chains of values and of views resolve without walking a chain per
// read; the result is checked, not timed.
TEST(ActivationPlanProperties, LongChainsOfViews) {
  constexpr uint32_t kLength = 20000;
  ir::Graph g;
  ViewSources views;
  std::vector<ValueId> made = new_values(g, kLength);
  DimsMap dims;
  DTypeMap dtypes;
  add_op(g, {}, {made[0]});
  for (uint32_t k = 1; k < kLength; ++k) {
    add_op(g, {made[k - 1]}, {made[k]});
    views.emplace(made[k], made[k - 1]);  // each a view of the one before
  }
  g.add_output(made.back());
  dims[made[0]] = {16};
  dtypes[made[0]] = ir::DataType::Float32;
  ActivationPlanOutcome outcome = plan_activation_memory(g, views, kNoSubgraphReads,
                                                         {dims, {}, dtypes});
  ASSERT_NE(outcome.planned(), nullptr) << outcome.debug();
  EXPECT_EQ(outcome.planned()->assignments.size(), 1u);
  EXPECT_EQ(outcome.planned()->peak_bytes, 64u);
  std::optional<ValueLiveness> live = compute_liveness(g, views, kNoSubgraphReads);
  EXPECT_EQ(live->intervals.at(made[0]), (LiveInterval{0, kLength - 1}));
}

}  // namespace
}  // namespace dovra::memory
