// GroupQueryAttention decode steps on the SPMD decode pool: in a child process
// started with TALVO_CPU_DECODE_THREADS = 1, 2 and 8, a step large enough to
// be dispatched gives with the decode-mode flag set exactly what it gives with
// the flag clear, for every attention path forced (and within rounding when
// the path is chosen by worker count), each forced path gives the same bits
// at every worker count, the step plans for the pool's participants, and with
// the flag set the step really reached the pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../kernel_test_tensors.hpp"
#include "../task_runtime/child_counts.hpp"
#include "attention_test_support.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"
#include "dovra-ep-cpu/ops/group_query_attention.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/decode_parallel.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using attention_test::random_values;
using Attr = ir::AttributeValue;
namespace tr = task_runtime;

constexpr const char* kChildSwitch = "DOVRA_GQA_DECODE_POOL_CHILD";

// One decode step of b batch rows, n query heads over nk KV heads of d
// values and a past of `past` rows (every row's past full).
struct Step {
  uint64_t b = 2, n = 4, nk = 2, d = 128, past = 1100;
};

std::vector<float> decode_step(std::optional<GqaPathChoice> path, bool decode_mode, Step st = {}) {
  ir::Node node;
  node.op_type = "GroupQueryAttention";
  node.domain = "com.microsoft";
  node.attributes = {{"num_heads", Attr{static_cast<int64_t>(st.n)}},
                     {"kv_num_heads", Attr{static_cast<int64_t>(st.nk)}}};
  node.outputs.resize(3);
  auto k = GroupQueryAttentionKernel::from_attributes(node);
  EXPECT_TRUE(k.is_ok());
  const uint64_t b = st.b, d = st.d, p = st.past, t = p + 1;
  std::vector<int32_t> seqlens(b, static_cast<int32_t>(p));
  if (b > 1) seqlens[1] -= 40;
  std::vector<T> in{f32({b, 1, st.n * d}, random_values(b * st.n * d, 1)),
                    f32({b, 1, st.nk * d}, random_values(b * st.nk * d, 2)),
                    f32({b, 1, st.nk * d}, random_values(b * st.nk * d, 3)),
                    f32({b, st.nk, p, d}, random_values(b * st.nk * p * d, 4)),
                    f32({b, st.nk, p, d}, random_values(b * st.nk * p * d, 5)),
                    i32({b}, seqlens),
                    i32({}, {static_cast<int32_t>(t)})};
  T o = out(DT::Float32, {b, 1, st.n * d});
  T pk = out(DT::Float32, {b, st.nk, t, d}), pv = out(DT::Float32, {b, st.nk, t, d});
  std::vector<ep::TensorView> views;
  for (const T& x : in) views.push_back(view(x));
  std::vector<ep::TensorViewMut> outs{view_mut(o), view_mut(pk), view_mut(pv)};
  std::optional<tr::DecodeModeScope> scope;
  if (decode_mode) scope.emplace(tr::DecodeModeFlags{true, false});
  EXPECT_TRUE(k.value().execute_with_path(views, outs, path).is_ok());
  std::vector<float> result = values<float>(o);
  for (T* x : {&pk, &pv}) {
    std::vector<float> v = values<float>(*x);
    result.insert(result.end(), v.begin(), v.end());
  }
  return result;
}

uint64_t fnv1a(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The pool dispatches one flagged per-row step makes.
uint64_t dispatches_of(const tr::SpmdDecodePool* pool, Step st) {
  if (pool == nullptr) return 0;
  const uint64_t before = pool->shared().dispatched_jobs.load();
  (void)decode_step(GqaPathChoice{GqaAttentionPath::PerRow, 0}, true, st);
  return pool->shared().dispatched_jobs.load() - before;
}

// Runs in the child only; prints the pool's participants and its dispatches.
TEST(GqaDecodePoolChild, FlagOnEqualsFlagOff) {
  if (!std::getenv(kChildSwitch)) GTEST_SKIP() << "runs in the child process of GqaDecodePool tests";
  const tr::SpmdDecodePool* pool = nullptr;
  uint64_t workers = 0;
  {
    tr::DecodeModeScope scope(tr::DecodeModeFlags{true, false});
    pool = tr::persistent_decode_pool();
    workers = nbits::decode_worker_count();
  }
  const uint64_t before = pool ? pool->shared().dispatched_jobs.load() : 0;
  for (GqaPathChoice path : {GqaPathChoice{GqaAttentionPath::PerRow, 0}, GqaPathChoice{GqaAttentionPath::Grouped, 0},
                             GqaPathChoice{GqaAttentionPath::SplitKv, 3}}) {
    SCOPED_TRACE(static_cast<int>(path.path));
    const std::vector<float> on = decode_step(path, true);
    EXPECT_EQ(on, decode_step(path, false));  // bit for bit
    std::printf("hash_%d %llu\n", static_cast<int>(path.path), static_cast<unsigned long long>(fnv1a(on)));
  }
  const std::vector<float> off = decode_step(std::nullopt, false), on = decode_step(std::nullopt, true);
  ASSERT_EQ(on.size(), off.size());
  for (size_t i = 0; i < on.size(); ++i) ASSERT_NEAR(on[i], off[i], 1e-5f) << i;
  const uint64_t shards = pool ? pool->total_shards() : 0;
  const uint64_t dispatched = pool ? pool->shared().dispatched_jobs.load() - before : 0;
  std::printf("shards %llu\ndispatched %llu\nworkers %llu\n", static_cast<unsigned long long>(shards),
              static_cast<unsigned long long>(dispatched), static_cast<unsigned long long>(workers));
  // The serial thresholds at their edges: 32 rows of 64 values over 80
  // positions is work 163,840 (dispatched), over 79 it is 161,792 (serial);
  // one 2-value block of 65,536 rows per worker is 524,288 bytes (both block
  // steps dispatched), of 65,535 rows 524,280 bytes (serial).
  auto print = [](const char* key, uint64_t v) { std::printf("%s %llu\n", key, static_cast<unsigned long long>(v)); };
  print("work_79", dispatches_of(pool, Step{1, 32, 1, 64, 78}));
  print("work_80", dispatches_of(pool, Step{1, 32, 1, 64, 79}));
  print("blocks_65535", dispatches_of(pool, Step{1, 2, 2, 2, 65534}));
  print("blocks_65536", dispatches_of(pool, Step{1, 2, 2, 2, 65535}));
}

std::map<std::string, uint64_t> run_child(uint64_t threads) {
  return testing::run_child_counts(fmt::format("{}=1 TALVO_CPU_DECODE_THREADS={}", kChildSwitch, threads),
                                   "GqaDecodePoolChild.FlagOnEqualsFlagOff");
}

TEST(GqaDecodePool, FlagOnEqualsFlagOffAtOneTwoAndEightWorkers) {
  std::map<std::string, uint64_t> first;
  for (uint64_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    std::map<std::string, uint64_t> got = run_child(threads);
    ASSERT_TRUE(got.contains("shards") && got.contains("dispatched") && got.contains("workers"));
    // Each forced path gives the same bits whatever the worker count.
    for (const char* key : {"hash_0", "hash_1", "hash_2"}) {
      ASSERT_TRUE(got.contains(key)) << key;
      if (!first.empty()) EXPECT_EQ(got[key], first[key]) << key;
    }
    if (first.empty()) first = got;
    // In decode mode the step plans for the pool's participants.
    if (got["shards"] != 0) EXPECT_EQ(got["workers"], got["shards"]);
    // A pool of one participant runs every step inline; a wider one took
    // the dispatched steps.
    if (got["shards"] < 2) {
      EXPECT_EQ(got["dispatched"] + got["work_80"] + got["blocks_65536"], 0u);
      continue;
    }
    EXPECT_GT(got["dispatched"], 0u);
    EXPECT_EQ(got["work_79"], 0u);
    EXPECT_GT(got["work_80"], 0u);
    EXPECT_EQ(got["blocks_65536"], got["blocks_65535"] + 2);  // the key and the value blocks
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
