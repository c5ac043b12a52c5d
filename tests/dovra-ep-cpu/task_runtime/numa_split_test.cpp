// NUMA-split decode on made-up two-node machines: the worker and unit
// splits, the refusals and their one line, and pools built on this machine's
// first CPUs (names, pins, per-node execution, first-touch copies).
#include "dovra-ep-cpu/task_runtime/numa_split.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <set>

#include "dovra-ep-cpu/task_runtime/thread_name.hpp"
#include "fake_cpu_machine.hpp"
#include "spmd_test_support.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using testing::cpu_range;
using testing::FakeCpuMachine;

TEST(NumaSplit, WorkersSplitOverNodes) {
  struct Row {
    const char* label;
    NumaNodeMap nodes;
    uint64_t workers;
    std::optional<std::vector<uint64_t>> shares;  // per group, nodes ascending
  };
  const Row rows[] = {
      {"10 over 3 nodes of 8", {{0, cpu_range(0, 7)}, {1, cpu_range(8, 15)}, {2, cpu_range(16, 23)}}, 10,
       std::vector<uint64_t>{4, 3, 3}},
      {"capped, the lost workers not moved", {{0, cpu_range(0, 1)}, {1, cpu_range(2, 9)}}, 10,
       std::vector<uint64_t>{2, 5}},
      {"1 worker over 2 nodes", {{0, cpu_range(0, 3)}, {1, cpu_range(4, 7)}}, 1, std::nullopt},
      {"one node", {{0, cpu_range(0, 7)}}, 4, std::nullopt},
      {"no workers", {{0, cpu_range(0, 3)}, {1, cpu_range(4, 7)}}, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    auto groups = split_workers_across_nodes(row.nodes, row.workers);
    ASSERT_EQ(groups.has_value(), row.shares.has_value()) << row.label;
    if (!groups) continue;
    std::vector<uint64_t> shares;
    for (const DecodeWorkerGroup& g : *groups) {
      shares.push_back(g.workers);
      EXPECT_EQ(g.cpus, row.nodes.at(g.node)) << row.label;
    }
    EXPECT_EQ(shares, *row.shares) << row.label;
  }
}

TEST(NumaSplit, UnitsSplitByWorkers) {
  struct Row {
    std::vector<uint64_t> workers;
    uint64_t n;
    std::vector<uint64_t> shares;
  };
  const Row rows[] = {
      {{3, 1}, 10, {7, 3}}, {{1, 1, 1}, 7, {2, 2, 3}}, {{2, 2}, 0, {0, 0}}, {{}, 5, {}}, {{4}, 9, {9}},
  };
  for (const Row& row : rows) {
    uint64_t total = std::accumulate(row.workers.begin(), row.workers.end(), uint64_t{0});
    EXPECT_EQ(weighted_unit_shares(row.workers, total, row.n), row.shares) << row.n;
  }
}

TEST(NumaSplit, ThreadNames) {
  EXPECT_EQ(numa_decode_thread_name(1)(12), "talvo-decode-n1-12");
  EXPECT_EQ(numa_decode_thread_name(0)(0), "talvo-decode-n0-0");
  EXPECT_EQ(decode_dispatch_thread_name(3), "talvo-decode-dispatch-3");
}

struct Built {
  std::unique_ptr<NumaSplitPools> pools;
  std::string err;
};

Built build_on(const Host& host, std::optional<std::string> affinity, bool bounded, uint64_t d,
               DecodeNotes& notes) {
  ::testing::internal::CaptureStderr();
  Built b;
  b.pools = build_numa_split_pools(bounded, d, SchedulerInputs::for_host(host, {}, std::move(affinity), {}), notes);
  b.err = ::testing::internal::GetCapturedStderr();
  return b;
}

TEST(NumaSplit, RefusalsPrintOneLineForTheProcess) {
  FakeCpuMachine one;
  one.node(0, "0-7");
  Host single(one.root(), cpu_range(0, 7), 8);
  DecodeNotes notes(false);  // the line does not wait for DOVRA_CALIB_DEBUG
  Built b = build_on(single, "numa-split", true, 4, notes);
  EXPECT_EQ(b.pools, nullptr);
  EXPECT_EQ(b.err,
            "talvo: numa-split decode unavailable; host exposes no multi-node topology (single node "
            "or a platform without discoverable NUMA topology); numa-split falls back to flat "
            "single-node decode\n");
  // A second cause prints nothing.
  EXPECT_EQ(build_on(single, "numa-split", false, 4, notes).err, "");

  FakeCpuMachine two;
  two.node(0, "0-3").node(1, "4-7");
  Host host(two.root(), cpu_range(0, 7), 8);
  struct Row {
    const char* label;
    std::optional<std::string> affinity;
    bool bounded;
    uint64_t d;
    std::string err;
  };
  const Row rows[] = {
      {"compact", "compact", true, 4, ""},
      {"unset", std::nullopt, true, 4, ""},
      {"bad selector", "node:9", true, 4, ""},
      {"unbounded", "numa-split", false, 8,
       "talvo: numa-split decode unavailable; TALVO_CPU_DECODE_THREADS=0 opts out of the bounded "
       "pool; numa-split needs a bounded worker count -- using the global pool\n"},
      {"one worker", "numa-split", true, 1,
       "talvo: numa-split decode unavailable; fewer than two NUMA nodes received workers "
       "(single-node host, or the process cpuset spans fewer than two nodes); numa-split falls back "
       "to flat single-node decode\n"},
  };
  for (const Row& row : rows) {
    DecodeNotes fresh(false);
    Built r = build_on(host, row.affinity, row.bounded, row.d, fresh);
    EXPECT_EQ(r.pools, nullptr) << row.label;
    EXPECT_EQ(r.err, row.err) << row.label;
  }
  // Confined to one node of two: no split.
  Host confined(two.root(), cpu_range(4, 7), 4);
  DecodeNotes fresh(false);
  EXPECT_EQ(build_on(confined, "numa-split", true, 4, fresh).pools, nullptr);
}

// Two nodes made of this machine's CPUs 0-1 and 2-3, so the pins hold.
struct TwoNodes {
  TwoNodes() {
    fake.node(0, "0-1").node(1, "2-3");
    host.emplace(fake.root(), cpu_range(0, 3), 4);
  }
  FakeCpuMachine fake;
  std::optional<Host> host;
};

TEST(NumaSplit, NodePoolsArePinnedNamedAndRunTogether) {
  if (!testing::has_cpus_up_to(3)) GTEST_SKIP() << "needs CPUs 0-3";
  TwoNodes m;
  DecodeNotes notes(false);
  Built b = build_on(*m.host, " numa-split ", true, 4, notes);
  ASSERT_NE(b.pools, nullptr) << b.err;
  const NumaSplitPools& pools = *b.pools;
  ASSERT_EQ(pools.nodes.size(), 2u);
  EXPECT_EQ(pools.total_workers, 4u);
  EXPECT_EQ(pools.dispatcher->thread_count(), 2u);

  std::mutex m_seen;
  std::vector<std::pair<std::string, CpuList>> seen;
  pools.for_each_node([&](uint64_t i) {
    pools.nodes[i].pool->parallel_for(2, [&](uint64_t) {
      std::lock_guard<std::mutex> lock(m_seen);
      seen.emplace_back(current_thread_name().value_or(""), process_allowed_cpus().value());
    });
  });
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& [name, cpus] : seen) {
    ASSERT_EQ(cpus.size(), 1u) << name;
    uint64_t node = cpus[0] / 2;
    EXPECT_TRUE(name.starts_with(fmt::format("talvo-decode-n{}-", node))) << name << " on cpu " << cpus[0];
  }
  std::string dispatcher_name;
  pools.dispatcher->run([&] { dispatcher_name = current_thread_name().value_or(""); });
  EXPECT_TRUE(dispatcher_name.starts_with("talvo-decode-dispatch-")) << dispatcher_name;

  // A weighted dispatch covers every unit once, each on its node's CPUs.
  std::vector<uint32_t> hits(37, 0);
  std::vector<CpuId> cpu_of(37);
  pools.dispatch(37, [&](ShardRange r) {
    CpuId cpu = process_allowed_cpus().value().at(0);
    for (uint64_t u = r.start; u < r.start + r.length; ++u) {
      ++hits[u];
      cpu_of[u] = cpu;
    }
  });
  for (uint64_t u = 0; u < 37; ++u) {
    EXPECT_EQ(hits[u], 1u) << u;
    EXPECT_EQ(cpu_of[u] / 2, u < 18 ? 0u : 1u) << u;  // shares 18 and 19
  }
}

TEST(NumaSplit, FirstTouchCopiesNodeByNode) {
  if (!testing::has_cpus_up_to(3)) GTEST_SKIP() << "needs CPUs 0-3";
  TwoNodes m;
  DecodeNotes notes(false);
  Built b = build_on(*m.host, "numa-split", true, 4, notes);
  ASSERT_NE(b.pools, nullptr) << b.err;
  std::vector<float> source(12);
  std::iota(source.begin(), source.end(), 1.0f);
  // 12 elements in 4 units over two equal nodes: elements 0-5, then 6-11.
  FirstTouchBuffer<float> copy = numa_first_touch_copy<float>(*b.pools, source, 4);
  EXPECT_EQ(std::vector<float>(copy.span().begin(), copy.span().end()), source);
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  FirstTouchBuffer<uint8_t> plain = numa_first_touch_copy<uint8_t>(*b.pools, bytes, 0);
  EXPECT_EQ(std::vector<uint8_t>(plain.span().begin(), plain.span().end()), bytes);
  EXPECT_EQ(numa_first_touch_copy<uint8_t>(*b.pools, std::span<const uint8_t>{}, 3).size(), 0u);
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
