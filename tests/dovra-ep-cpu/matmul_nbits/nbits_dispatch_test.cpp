// Where MatMulNBits drivers run: the pool and decode-width wrappers over
// made-up decode pools, the per-thread width they set and restore, and the
// output chunk loop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

// The made-up pools and thread counts the wrappers see.
DecodePoolResult g_pool = DecodePoolResult(DecodeWorkerPool{});
bool g_built = false;
std::optional<uint64_t> g_count;

const DecodePoolResult& obtain() {
  g_built = true;
  return g_pool;
}
const DecodePoolResult* built() { return g_built ? &g_pool : nullptr; }
std::optional<uint64_t> count() { return g_count; }

DecodePoolAccess made_up(DecodePoolResult pool, bool built_already, std::optional<uint64_t> threads) {
  g_pool = std::move(pool);
  g_built = built_already;
  g_count = threads;
  return DecodePoolAccess{&obtain, &built, &count};
}

std::string text_of(const ep::EpResult<void>& r) { return r.is_err() ? r.error().display() : "(ok)"; }

TEST(NbitsDispatch, DecodeWidthSetsTheCountAndRestoresIt) {
  const struct {
    std::optional<uint64_t> count;
    uint64_t inside;
  } cases[] = {{std::nullopt, 0}, {4, 4}, {0, 1}};
  for (const auto& c : cases) {
    DecodePoolAccess pools = made_up(DecodePoolResult(DecodeWorkerPool{}), false, c.count);
    uint64_t seen = 99;
    auto driver = [&] { seen = parallel_width_override(); };
    EXPECT_EQ(text_of(run_nbits_driver_decode_width(DriverRef::of(driver), pools)), "(ok)");
    EXPECT_EQ(seen, c.inside);
    EXPECT_EQ(parallel_width_override(), 0u);
    EXPECT_FALSE(g_built) << "the decode-width form never builds the pool";
  }
  // Restored also when the driver ends in a fault, and around a set width.
  DecodePoolAccess pools = made_up(DecodePoolResult(DecodeWorkerPool{}), false, 4);
  ScopedParallelWidth outer(7);
  auto faulting = [] { support::panic("driver fault"); };
  EXPECT_THROW((void)run_nbits_driver_decode_width(DriverRef::of(faulting), pools), support::InternalFault);
  EXPECT_EQ(parallel_width_override(), 7u);
}

TEST(NbitsDispatch, AFailedPoolBuildIsReportedByEveryCall) {
  int runs = 0;
  auto driver = [&] { ++runs; };
  const std::string text = "kernel execution failed: MatMulNBits: cannot spawn talvo-decode-0";
  DecodePoolAccess pools = made_up(DecodePoolResult(support::err(std::string("cannot spawn talvo-decode-0"))), false, 4);
  // The decode-width form reports only a build that was tried.
  EXPECT_EQ(text_of(run_nbits_driver_decode_width(DriverRef::of(driver), pools)), "(ok)");
  EXPECT_EQ(runs, 1);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(text_of(run_nbits_driver_on_pool(DriverRef::of(driver), pools)), text);
    EXPECT_EQ(text_of(run_nbits_driver_decode_width(DriverRef::of(driver), pools)), text);
  }
  EXPECT_EQ(runs, 1);
}

TEST(NbitsDispatch, PoolFormRunsOnThePoolOrHereWithoutOne) {
  auto pool = task_runtime::WorkStealingPool::build(task_runtime::WorkPoolOptions{2, {}, {}});
  ASSERT_TRUE(pool.is_ok());
  DecodeWorkerPool shared = pool.value();
  DecodePoolAccess pools = made_up(DecodePoolResult(shared), false, 2);
  bool on_pool = false;
  auto driver = [&] { on_pool = shared->owns_current_thread(); };
  EXPECT_EQ(text_of(run_nbits_driver_on_pool(DriverRef::of(driver), pools)), "(ok)");
  EXPECT_TRUE(on_pool);
  EXPECT_TRUE(g_built);
  // No pool configured: on the calling thread.
  pools = made_up(DecodePoolResult(DecodeWorkerPool{}), false, std::nullopt);
  std::thread::id where;
  auto here = [&] { where = std::this_thread::get_id(); };
  EXPECT_EQ(text_of(run_nbits_driver_on_pool(DriverRef::of(here), pools)), "(ok)");
  EXPECT_EQ(where, std::this_thread::get_id());
}

// A pool of one thread could not split the work: the driver stays on the
// calling thread, with width 1 and no decode-mode routes, as inside it.
TEST(NbitsDispatch, PoolFormSkipsAPoolOfOneThread) {
  for (uint64_t threads : {1u, 3u}) {
    auto pool = task_runtime::WorkStealingPool::build(task_runtime::WorkPoolOptions{threads, {}, {}});
    ASSERT_TRUE(pool.is_ok());
    DecodeWorkerPool shared = pool.value();
    DecodePoolAccess pools = made_up(DecodePoolResult(shared), false, threads);
    task_runtime::DecodeModeScope step(task_runtime::DecodeModeFlags{true, false});
    bool on_pool = false, persistent = true;
    std::thread::id where;
    uint64_t width = 99;
    auto driver = [&] {
      on_pool = shared->owns_current_thread();
      where = std::this_thread::get_id();
      width = parallel_width_override();
      persistent = task_runtime::decode_mode_persistent();
    };
    EXPECT_EQ(text_of(run_nbits_driver_on_pool(DriverRef::of(driver), pools)), "(ok)");
    EXPECT_EQ(on_pool, threads > 1);
    EXPECT_EQ(where == std::this_thread::get_id(), threads == 1);
    EXPECT_EQ(width, threads == 1 ? 1u : 0u);
    EXPECT_FALSE(persistent);
    EXPECT_EQ(parallel_width_override(), 0u);
    EXPECT_TRUE(task_runtime::decode_mode_persistent()) << "the step's flags come back";
  }
}

TEST(NbitsDispatch, ChunkLoopCoversTheOutputOnce) {
  DecodePoolAccess pools = made_up(DecodePoolResult(DecodeWorkerPool{}), false, std::nullopt);
  std::vector<float> out(10, 0.0f);
  std::mutex mutex;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> chunks;  // first, offset, count
  std::atomic<int> nested_width_nonzero{0};
  const uint64_t four = 4;
  par_for_output_chunks(std::span<float>(out), four, [&](uint64_t first, float* chunk, uint64_t n) {
    if (parallel_width_override() != 0) ++nested_width_nonzero;
    for (uint64_t i = 0; i < n; ++i) chunk[i] += 1.0f;
    std::lock_guard<std::mutex> lock(mutex);
    chunks.emplace(first, static_cast<uint64_t>(chunk - out.data()), n);
  }, pools);
  EXPECT_EQ(chunks, (std::set<std::tuple<uint64_t, uint64_t, uint64_t>>{{0, 0, 4}, {4, 4, 4}, {8, 8, 2}}));
  EXPECT_EQ(out, std::vector<float>(10, 1.0f));
  EXPECT_EQ(nested_width_nonzero.load(), 0);
  const uint64_t zero = 0;
  EXPECT_THROW(par_for_output_chunks(std::span<float>(out), zero, [](uint64_t, float*, uint64_t) {}, pools),
               support::InternalFault);
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
