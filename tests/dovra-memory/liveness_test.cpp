#include "dovra-memory/liveness.hpp"

#include <gtest/gtest.h>

#include <random>

#include "dovra-memory/plan_fixture.hpp"
#include "dovra-memory/view_roots.hpp"

namespace dovra::memory {
namespace {

using namespace testing;

ValueLiveness liveness_of(const ir::Graph& g, const ViewSources& views = kNoViews,
                          const SubgraphReads& reads = kNoSubgraphReads) {
  std::optional<ValueLiveness> live = compute_liveness(g, views, reads);
  EXPECT_TRUE(live.has_value());
  return live.value_or(ValueLiveness{});
}

TEST(Liveness, EmptyGraphHasNoSteps) {
  ir::Graph g;
  new_input(g);
  ValueLiveness live = liveness_of(g);
  EXPECT_TRUE(live.order.empty());
  EXPECT_EQ(live.last_step, 0u);
  EXPECT_TRUE(live.intervals.empty());
  EXPECT_TRUE(live.values.empty());
}

TEST(Liveness, CycleHasNoResult) {
  ir::Graph g;
  auto v = new_values(g, 2);
  add_op(g, {v[1]}, {v[0]});
  add_op(g, {v[0]}, {v[1]});
  EXPECT_FALSE(compute_liveness(g, kNoViews, kNoSubgraphReads).has_value());
}

// Step k runs node k:
//   0: i -> a          1: a, w -> b       2: a -> c
//   3: b, c, a, a -> d 4: d -> e, f       5: b -> g
// e is a graph output; f and g are never read; i is an input, w a weight.
TEST(Liveness, BranchesRepeatedReadsAndOutputs) {
  ir::Graph g;
  ValueId i = new_input(g), w = new_initializer(g);
  auto [a, b, c, d, e, f, h] = [&] {
    auto v = new_values(g, 7);
    return std::tuple{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  }();
  add_op(g, {i}, {a});
  add_op(g, {a, w}, {b});
  add_op(g, {a}, {c});
  add_op(g, {b, c, a, a}, {d});
  add_op(g, {d}, {e, f});
  add_op(g, {b}, {h});
  g.add_output(e);

  ValueLiveness live = liveness_of(g);
  EXPECT_EQ(live.last_step, 5u);
  ASSERT_EQ(live.order.size(), 6u);
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(live.positions.at(live.order[k]), k);
  struct Row { ValueId v; LiveInterval interval; };
  const Row rows[] = {{a, {0, 3}}, {b, {1, 5}}, {c, {2, 3}}, {d, {3, 4}},
                      {e, {4, 5}}, {f, {4, 4}}, {h, {5, 5}}};
  for (const Row& r : rows) EXPECT_EQ(live.intervals.at(r.v), r.interval) << r.v.value;
  EXPECT_FALSE(live.intervals.contains(i));
  EXPECT_FALSE(live.intervals.contains(w));
  EXPECT_EQ(live.values, (std::vector<ValueId>{a, b, c, d, e, f, h}));
}

TEST(Liveness, StepsFollowTheOrderNotTheNodeIds) {
  ir::Graph g;
  auto v = new_values(g, 3);
  add_op(g, {v[1]}, {v[2]});  // node 0 reads what node 1 makes
  add_op(g, {}, {v[1]});
  add_op(g, {}, {v[0]});      // independent, but a higher id than node 0
  ValueLiveness live = liveness_of(g);
  EXPECT_EQ(live.order, (std::vector<NodeId>{NodeId(1), NodeId(0), NodeId(2)}));
  EXPECT_EQ(live.intervals.at(v[1]), (LiveInterval{0, 1}));
  EXPECT_EQ(live.intervals.at(v[2]), (LiveInterval{1, 1}));
  EXPECT_EQ(live.intervals.at(v[0]), (LiveInterval{2, 2}));
  // Sorted by start, not by id.
  EXPECT_EQ(live.values, (std::vector<ValueId>{v[1], v[2], v[0]}));
}

TEST(Liveness, GraphOutputLivesToTheLastStepWithoutReaders) {
  ir::Graph g;
  auto v = new_values(g, 6);
  for (int k = 0; k < 6; ++k) add_op(g, {}, {v[k]});
  g.add_output(v[2]);
  ValueLiveness live = liveness_of(g);
  EXPECT_EQ(live.intervals.at(v[2]), (LiveInterval{2, 5}));
  EXPECT_EQ(live.intervals.at(v[3]), (LiveInterval{3, 3}));
}

TEST(Liveness, ValuesBornTogetherAreOrderedById) {
  ir::Graph g;
  auto v = new_values(g, 6);
  add_op(g, {}, {v[5], v[3]});
  ValueLiveness live = liveness_of(g);
  EXPECT_EQ(live.values, (std::vector<ValueId>{v[3], v[5]}));
}

// Step k runs node k: 0 makes a; 1 views a as w; 2..6 filler; 7 reads w.
// a itself is last read at step 4.
TEST(Liveness, ReadsThroughViewsKeepTheRootAlive) {
  ir::Graph g;
  ValueId in = new_input(g);
  auto v = new_values(g, 9);
  ValueId a = v[0], w = v[1];
  add_op(g, {}, {a});
  add_op(g, {a}, {w});
  for (int k = 2; k < 7; ++k) add_op(g, {k == 4 ? std::optional(a) : std::nullopt}, {v[k]});
  add_op(g, {w}, {v[7]});
  add_op(g, {}, {v[8]});
  const ViewSources views{{w, a}, {v[8], in}};  // v[8] views an untracked input
  ValueLiveness live = liveness_of(g, views);
  EXPECT_EQ(live.intervals.at(a), (LiveInterval{0, 7}));
  EXPECT_FALSE(live.intervals.contains(w));
  EXPECT_FALSE(live.intervals.contains(v[8]));
  // Without the view, a would end at its own last read.
  EXPECT_EQ(liveness_of(g).intervals.at(a), (LiveInterval{0, 4}));

  g.add_output(v[8]);  // a view of an untracked value extends nothing
  g.add_output(w);     // a view that is an output holds its root to the end
  EXPECT_EQ(liveness_of(g, views).intervals.at(a), (LiveInterval{0, 8}));
}

TEST(Liveness, ViewRootsFollowChainsAndStopOnCycles) {
  const ValueId a(1), b(2), c(3), x(4), y(5), t(6);
  const ViewSources views{{c, b}, {b, a}, {x, y}, {y, x}, {t, x}};
  struct Row { ValueId from, root; };
  const Row rows[] = {{c, a}, {b, a}, {a, a}, {x, x}, {y, y}, {t, x}, {ValueId(9), ValueId(9)}};
  const ViewRoots roots(views);
  for (const Row& r : rows) {
    EXPECT_EQ(resolve_view_root(views, r.from), r.root) << r.from.value;
    EXPECT_EQ(roots.root(r.from), r.root) << r.from.value;
  }
}

// The precomputed roots must agree with the walk for every value, whatever
// shape the view map has (chains, shared sources, cycles with tails).
TEST(Liveness, PrecomputedViewRootsMatchTheWalk) {
  std::mt19937_64 rng(0x5eed'0101);
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = 2 + rng() % 30;
    ViewSources views;
    for (uint32_t k = 0; k < n; ++k)
      if (rng() % 3 != 0) views.emplace(ValueId(k), ValueId(rng() % n));
    const ViewRoots roots(views);
    for (uint32_t k = 0; k < n; ++k)
      ASSERT_EQ(roots.root(ValueId(k)), resolve_view_root(views, ValueId(k)))
          << "round " << round << " value " << k;
  }
}

// Step k runs node k: 0 makes v; 1 reads it; 2..4 filler; the Loop at step 5
// reads v only inside its body. Its storage must outlive that read, or a
// later value could take v's slot while the body still reads it.
TEST(Liveness, ReadsInsideSubgraphsCountAtTheOwningNode) {
  ir::Graph g;
  auto v = new_values(g, 7);
  ValueId w = v[6];
  add_op(g, {}, {v[0]});
  add_op(g, {v[0]}, {v[1]});
  for (int k = 2; k < 5; ++k) add_op(g, {}, {v[k]});
  NodeId loop = add_op(g, {}, {v[5]});
  const ViewSources views{{w, v[1]}};  // the body may read a view too
  EXPECT_EQ(liveness_of(g, views).intervals.at(v[0]), (LiveInterval{0, 1}));
  const SubgraphReads reads{{loop, {v[0], w}}, {NodeId(40), {v[2]}}};  // node 40 has no step
  ValueLiveness live = liveness_of(g, views, reads);
  EXPECT_EQ(live.intervals.at(v[0]), (LiveInterval{0, 5}));
  EXPECT_EQ(live.intervals.at(v[1]), (LiveInterval{1, 5}));
  EXPECT_EQ(live.intervals.at(v[2]), (LiveInterval{2, 2}));
}

TEST(Liveness, VacantSlotsAndDanglingProducersAreHandled) {
  ir::Graph g;
  auto v = new_values(g, 3);
  add_op(g, {}, {v[0]});
  NodeId gone = add_op(g, {v[0]}, {v[1]});
  g.remove_node(gone);  // prunes v[1]: a vacant value slot
  g.value_mut(v[2]).producer = NodeId(77);  // names no live node: born at step 0
  ValueLiveness live = liveness_of(g);
  EXPECT_FALSE(live.intervals.contains(v[1]));
  EXPECT_EQ(live.intervals.at(v[0]), (LiveInterval{0, 0}));
  EXPECT_EQ(live.intervals.at(v[2]), (LiveInterval{0, 0}));
}

}  // namespace
}  // namespace dovra::memory
