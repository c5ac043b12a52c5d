// The decode-mode flags and their scope, the dispatcher pin a scope gives
// back, the kernels' path through the process's pool, first-touch copies and
// the kernels' size rules.
#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "spmd_test_support.hpp"
#include "testing/fault.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using testing::has_cpus_up_to;
using testing::TestPoolEnv;

TEST(DecodeMode, ScopesSetAndRestoreTheFlags) {
  EXPECT_FALSE(decode_mode_persistent());
  EXPECT_FALSE(decode_mode_numa_split());
  {
    DecodeModeScope outer(DecodeModeFlags{true, false});
    EXPECT_TRUE(decode_mode_persistent());
    {
      DecodeModeScope inner(DecodeModeFlags{false, true});
      EXPECT_FALSE(decode_mode_persistent());
      EXPECT_TRUE(decode_mode_numa_split());
    }
    EXPECT_TRUE(decode_mode_persistent());
    EXPECT_FALSE(decode_mode_numa_split());
    // Flags are per thread.
    bool other = true;
    std::thread([&] { other = decode_mode_persistent(); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(decode_mode_persistent());
}

TEST(DecodeMode, WhatDecodeStepsTurnOn) {
  struct Row {
    std::optional<std::string> pool, affinity;
    DecodeModeFlags flags;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, {true, false}}, {"0", std::nullopt, {false, false}},
      {std::nullopt, "numa-split", {true, true}},  {"0", " numa-split ", {false, true}},
      {"auto", "compact", {true, false}},          {std::nullopt, "bogus", {true, false}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(decode_step_mode_for(row.pool, row.affinity), row.flags)
        << row.pool.value_or("<unset>") << " / " << row.affinity.value_or("<unset>");
}

TEST(DecodeMode, TheOutermostScopeGivesTheDispatcherPinBack) {
  if (!has_cpus_up_to(1)) GTEST_SKIP() << "needs CPUs 0 and 1";
  TestPoolEnv env;
  SpmdSpawnOptions options = env.options(true);
  options.dispatcher_pin_switch = true;
  auto pool = env.spawn({{CpuList{0, 1}, 0, 1}}, std::move(options));  // dispatcher reserved CPU 1
  ASSERT_EQ(pool->dispatcher_cpu(), CpuId{1});
  // On a thread of its own, so the test runner's CPUs are never touched.
  std::thread([&] {
    CpuList before = process_allowed_cpus().value();
    for (int step = 0; step < 3; ++step) {
      {
        DecodeModeScope scope(DecodeModeFlags{true, false});
        spmd_dispatch_fixed(*pool, 10, [](ShardRange) {});
        EXPECT_EQ(process_allowed_cpus().value(), CpuList{1}) << step;  // pinned by its first dispatch
        spmd_dispatch_fixed(*pool, 10, [](ShardRange) {});
      }
      EXPECT_EQ(process_allowed_cpus().value(), before) << step;
      EXPECT_FALSE(dispatcher_pinned());
    }
  }).join();
}

TEST(DecodeMode, AMandatoryPinThatFailsIsAFault) {
  if (!has_cpus_up_to(0)) GTEST_SKIP() << "needs CPU 0";
  TestPoolEnv env;
  SpmdSpawnOptions options = env.options(false);
  options.mandatory_dispatcher_pin = true;
  // The worker's pin to CPU 0 is proved; the dispatcher's CPU does not exist.
  auto pool = env.spawn({{CpuList{0, 4095}, 0, 1}}, std::move(options));
  ASSERT_TRUE(pool->mandatory_dispatcher_pin());
  std::string message;
  std::thread([&] {
    DecodeModeScope scope(DecodeModeFlags{true, false});
    message = dovra::testing::fault_message([&] { spmd_dispatch_fixed(*pool, 4, [](ShardRange) {}); });
  }).join();
  EXPECT_EQ(message,
            "the exact 2-core/4-thread compact default could not pin its dispatcher to cpu 4095; "
            "refusing to run a shared-host policy that may occupy both physical cores");
}

TEST(DecodeDispatch, KernelsUseTheProcessPoolOnlyInDecodeMode) {
  auto cover = [](uint64_t n, bool parallel, std::vector<ShardRange>* calls) {
    std::vector<uint32_t> hits(n, 0);
    std::mutex m;
    bool ran = run_on_persistent_pool(
        n, [&](uint64_t p) { return parallel && p > 1; },
        [&](ShardRange r) {
          {
            std::lock_guard<std::mutex> lock(m);
            if (calls) calls->push_back(r);
          }
          for (uint64_t u = r.start; u < r.start + r.length; ++u) ++hits[u];
        });
    for (uint64_t u = 0; ran && u < n; ++u) EXPECT_EQ(hits[u], 1u) << u;
    return ran;
  };
  EXPECT_FALSE(cover(100, true, nullptr));  // not in decode mode: the general path
  std::vector<float> source(64);
  std::iota(source.begin(), source.end(), 0.0f);
  EXPECT_FALSE(decode_first_touch_copy<float>(source, 8).has_value());

  DecodeModeScope scope(DecodeModeFlags{true, false});
  if (spmd_decode_pool() == nullptr) GTEST_SKIP() << "this machine keeps decode on the flat path";
  EXPECT_TRUE(cover(1000, true, nullptr));
  std::vector<ShardRange> calls;
  EXPECT_TRUE(cover(50, false, &calls));  // serial by the rule: one call here
  EXPECT_EQ(calls, (std::vector<ShardRange>{{0, 50}}));
  for (uint64_t units : {8, 0}) {
    auto copy = decode_first_touch_copy<float>(source, units);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(std::vector<float>(copy->span().begin(), copy->span().end()), source) << units;
  }
}

TEST(DecodeDispatch, SizeRules) {
  struct Gqa {
    uint64_t rows, p, len;
    bool parallel;
  };
  const Gqa gqa[] = {{2, 2, 65536, false}, {2, 2, 131072, true}, {3, 2, 65536, true},
                     {1, 8, 1 << 20, false}, {8, 1, 1 << 20, false}};
  for (const Gqa& r : gqa)
    EXPECT_EQ(gqa_rows_parallel(r.rows, r.p, r.len), r.parallel) << r.rows << " " << r.p << " " << r.len;

  struct Sdpa {
    uint64_t rows, cost;
    bool parallel;
  };
  const Sdpa sdpa[] = {{2, 2097152, true}, {2, 2097151, false}, {1, 1ull << 40, false}, {100, 0, false}};
  for (const Sdpa& r : sdpa) EXPECT_EQ(sdpa_rows_parallel(r.rows, r.cost), r.parallel) << r.rows << " " << r.cost;

  struct Nbits {
    uint64_t n, bytes, p;
    bool parallel;
  };
  const Nbits nbits[] = {
      {64, 512, 2, false},     // one 32 KiB slice of work
      {64, 2048, 2, true},     // 4 slices of 16 columns
      {16, 8192, 2, false},    // 16 columns are not more than one slice's minimum
      {64, 2048, 1, false},    // one participant
      {4096, 1024, 64, true},  // wide pool: 64 KiB each
      {4096, 1023, 64, false},
      {1ull << 40, 1ull << 40, 8, true},  // saturating work
  };
  for (const Nbits& r : nbits)
    EXPECT_EQ(matmul_nbits_parallel(r.n, r.bytes, r.p), r.parallel) << r.n << " " << r.bytes << " " << r.p;
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
