// Overhead of an empty dispatch: the persistent SPMD decode pool against the
// task pool, on 2 and 8 threads. Every participant gets one unit that does
// nothing, so the time is all publication, wake-up and completion: what a
// decode-time kernel pays per dispatch. Runs are interleaved and the median
// of several rounds is printed; the machine's load shows in the spread.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "dovra-ep-cpu/cpu_ep.hpp"

namespace tr = dovra::ep_cpu::task_runtime;

namespace {

constexpr int kCalls = 20000;
constexpr int kRounds = 7;

template <class F>
double ns_per_call(F&& call) {
  for (int i = 0; i < kCalls / 10; ++i) call();  // warm: workers spinning
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) call();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / kCalls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_threads(uint64_t threads) {
  auto tasks = tr::TaskPool::start(threads).value();
  tr::SpmdSpawnOptions options = tr::SpmdSpawnOptions::from_process();
  options.inline_participation = true;  // workers + the dispatcher = threads
  auto spmd = tr::SpmdDecodePool::spawn({{tr::CpuList{}, 0, threads - 1}}, options).value();

  std::vector<double> task_ns, spmd_ns;
  auto empty_task = [](uint64_t) {};
  for (int round = 0; round < kRounds; ++round) {
    task_ns.push_back(ns_per_call([&] { (void)tasks->try_dispatch(threads, empty_task); }));
    spmd_ns.push_back(ns_per_call([&] { tr::spmd_dispatch_fixed(*spmd, threads, [](tr::ShardRange) {}); }));
  }
  double t = median(task_ns), s = median(spmd_ns);
  fmt::print("{} threads: task pool {:7.0f} ns/dispatch, SPMD pool {:7.0f} ns/dispatch, "
             "task/SPMD {:.2f}  (SPMD spread {:.0f}-{:.0f} ns)\n",
             threads, t, s, t / s, *std::min_element(spmd_ns.begin(), spmd_ns.end()),
             *std::max_element(spmd_ns.begin(), spmd_ns.end()));
  tasks->stop_workers();
}

}  // namespace

int main() {
  fmt::print("empty dispatch overhead ({} calls per measurement, median of {} interleaved rounds)\n",
             kCalls, kRounds);
  for (uint64_t threads : {2, 8}) bench_threads(threads);
  return 0;
}
