// Dispatch overhead of a tiny parallel-for: the task pool and the
// work-stealing pool against the same work as a plain loop, on 2 and 8
// threads. The work per call is deliberately small (a few microseconds), so
// the ratio shows what a kernel pays for going parallel at all.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "dovra-ep-cpu/cpu_ep.hpp"

namespace tr = dovra::ep_cpu::task_runtime;

namespace {

constexpr uint64_t kItems = 4096;  // floats touched per call
constexpr int kCalls = 20000;

// Best of a few repetitions, in nanoseconds per call.
template <class F>
double ns_per_call(F&& call) {
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) call();
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / kCalls);
  }
  return best;
}

void scale(std::vector<float>& data, uint64_t first, uint64_t end) {
  for (uint64_t i = first; i < end; ++i) data[i] = data[i] * 1.0001f + 0.5f;
}

void bench_threads(uint64_t threads) {
  std::vector<float> data(kItems, 1.0f);
  double plain = ns_per_call([&] { scale(data, 0, kItems); });

  auto pool = tr::TaskPool::start(threads).value();
  uint64_t tasks = 2 * threads;
  uint64_t share = kItems / tasks;
  auto body = [&](uint64_t t) { scale(data, t * share, (t + 1) * share); };
  double task_pool = ns_per_call([&] {
    if (!pool->try_dispatch(tasks, body)) scale(data, 0, kItems);
  });

  auto ws = tr::WorkStealingPool::build({threads, {}, {}}).value();
  double stealing = ns_per_call([&] {
    ws->parallel_for(tasks, [&](uint64_t t) { scale(data, t * share, (t + 1) * share); });
  });

  fmt::print("{} threads, {} tasks of {} floats:\n", threads, tasks, share);
  fmt::print("  plain loop          {:9.0f} ns/call\n", plain);
  fmt::print("  task pool           {:9.0f} ns/call  ratio {:.2f}\n", task_pool, task_pool / plain);
  fmt::print("  work-stealing pool  {:9.0f} ns/call  ratio {:.2f}\n", stealing, stealing / plain);
  pool->stop_workers();
}

}  // namespace

int main() {
  fmt::print("tiny parallel-for dispatch ({} calls per measurement, best of 5)\n", kCalls);
  for (uint64_t threads : {2, 8}) bench_threads(threads);
  return 0;
}
