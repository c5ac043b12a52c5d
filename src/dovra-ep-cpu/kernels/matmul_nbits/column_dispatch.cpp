#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/task_runtime_handle.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

using task_runtime::decode_column_split;
using task_runtime::parallel_width_override;
using task_runtime::ScopedParallelWidth;
using task_runtime::WorkStealingPool;

constexpr uint64_t kWideFlatThreads = 16;
constexpr uint64_t kManyRows = 32;
constexpr uint64_t kLargeProduct = uint64_t{1} << 25;

uint64_t pool_threads(const WorkStealingPool& pool) {
  return std::max<uint64_t>(pool.thread_count(), 1);
}

// ceil(n / s) chunks of s columns on `pool`, the thread width cleared on
// every thread while it runs a chunk so bodies that split again size by the
// pool.
void run_chunks(WorkStealingPool& pool, uint64_t n, uint64_t s, ColumnsRef body, float* out) {
  const uint64_t chunks = gemm::div_ceil(n, s);
  pool.parallel_for(chunks, [&](uint64_t c) {
    ScopedParallelWidth nested(0);
    const uint64_t first = c * s;
    body(first, out + first, std::min(n, first + s) - first);
  });
}

void numa_route(const task_runtime::NumaSplitPools& pools, uint64_t n, uint64_t w, ColumnsRef body,
                float* out) {
  std::vector<uint64_t> shares = task_runtime::weighted_unit_shares(pools.worker_counts(),
                                                                    pools.total_workers, n);
  std::vector<uint64_t> first(shares.size(), 0);
  for (size_t i = 0; i < shares.size(); ++i) {
    if (i > 0) first[i] = first[i - 1] + shares[i - 1];
    DOVRA_ASSERT(shares[i] <= n - first[i], "mid > len");
  }
  const uint64_t budget = parallel_width_override();
  pools.for_each_node([&](uint64_t i) {
    const uint64_t count = shares[i];
    if (count == 0) return;
    WorkStealingPool& node = *pools.nodes[i].pool;
    const std::optional<uint64_t> s =
        decode_column_split(count, w, budget != 0 ? budget : pool_threads(node));
    float* node_out = out + first[i];
    const uint64_t base = first[i];
    auto local = [&](uint64_t f, float* o, uint64_t c) { body(base + f, o, c); };
    if (!s) return local(0, node_out, count);
    ColumnsRef ref{&local, [](const void* st, uint64_t f, float* o, uint64_t c) {
                     (*static_cast<const decltype(local)*>(st))(f, o, c);
                   }};
    run_chunks(node, count, *s, ref, node_out);
  });
}

void spmd_route(const task_runtime::SpmdDecodePool& pool, uint64_t n, uint64_t w, ColumnsRef body,
                float* out) {
  if (!decode_column_split(n, w, pool.total_shards())) return body(0, out, n);
  task_runtime::spmd_dispatch(pool, n, pool.steal(), [&](task_runtime::ShardRange r) {
    body(r.start, out + r.start, r.length);
  });
}

// From 16 threads: tasks on the task runtime, none inside a task body.
void task_route(uint64_t n, uint64_t s, ColumnsRef body, float* out) {
  auto serial = [&] { body(0, out, n); };
  if (task_runtime::inside_any_task_body()) return serial();
  task_runtime::RuntimeChoice choice = task_runtime::choose_task_runtime();
  const uint64_t p = choice.participants;
  const uint64_t tasks = std::min(n / s, gemm::saturating_mul(2, p));
  if (choice.kind == task_runtime::RuntimeChoice::Kind::Inline || p < 2 || tasks < 2)
    return serial();
  auto task = [&](uint64_t t) {
    const ColumnRange r = task_chunk(n, tasks, t);
    if (r.length != 0) body(r.start, out + r.start, r.length);
  };
  task_runtime::run_on(choice, tasks, task, serial);
}

// The 4-bit f32 driver's exception to the task route: many rows of a large
// product stay on the data-parallel pool when the task pool is narrower or
// the caller is itself a task body.
bool prefers_pool(const ColumnDispatchOptions& o, uint64_t n, uint64_t w, uint64_t threads) {
  if (!o.m || *o.m < kManyRows || gemm::saturating_mul(n, w) < kLargeProduct) return false;
  if (task_runtime::inside_any_task_body()) return true;
  const uint64_t workers = task_runtime::global_task_pool().worker_count();
  return threads > (workers == UINT64_MAX ? workers : workers + 1);
}

void flat_route(uint64_t n, uint64_t w, ColumnsRef body, float* out, const ColumnDispatchOptions& o,
                const DecodeRoutes& routes) {
  const uint64_t budget = parallel_width_override();
  WorkStealingPool& current = routes.flat_pool ? *routes.flat_pool : current_data_parallel_pool();
  const uint64_t threads = budget != 0 ? budget : pool_threads(current);
  const std::optional<uint64_t> s = decode_column_split(n, w, threads);
  if (!s) return body(0, out, n);
  if (threads < kWideFlatThreads || prefers_pool(o, n, w, threads)) {
    WorkStealingPool* pool = &current;
    if (budget != 0 && routes.flat_pool == nullptr) {
      // With a budget the chunks go to the decode worker pool when it exists.
      const auto* decode = decode_worker_pool_if_built();
      if (decode != nullptr && decode->is_ok() && decode->value() != nullptr)
        pool = decode->value().get();
    }
    return run_chunks(*pool, n, *s, body, out);
  }
  task_route(n, *s, body, out);
}

}  // namespace

DecodeRoutes DecodeRoutes::of_thread() {
  return DecodeRoutes{task_runtime::numa_decode_pools(), task_runtime::persistent_decode_pool(),
                      nullptr};
}

WorkStealingPool& current_data_parallel_pool() {
  const auto* decode = decode_worker_pool_if_built();
  if (decode != nullptr && decode->is_ok() && decode->value() != nullptr &&
      decode->value()->owns_current_thread())
    return *decode->value();
  return task_runtime::global_work_pool();
}

uint64_t decode_worker_count(const DecodeRoutes& routes) {
  if (routes.numa != nullptr) return std::max<uint64_t>(routes.numa->total_workers, 1);
  if (routes.spmd != nullptr) return std::max<uint64_t>(routes.spmd->total_shards(), 1);
  return pool_threads(routes.flat_pool ? *routes.flat_pool : current_data_parallel_pool());
}

void dispatch_columns(uint64_t n, uint64_t w, ColumnsRef body, float* out,
                      const ColumnDispatchOptions& options, const DecodeRoutes& routes) {
  if (n == 0) return;
  if (options.gate_first) {
    const uint64_t budget = parallel_width_override();
    WorkStealingPool& current =
        routes.flat_pool ? *routes.flat_pool : current_data_parallel_pool();
    if (!decode_column_split(n, w, budget != 0 ? budget : pool_threads(current)))
      return body(0, out, n);
  }
  if (routes.numa != nullptr) return numa_route(*routes.numa, n, w, body, out);
  if (routes.spmd != nullptr) return spmd_route(*routes.spmd, n, w, body, out);
  flat_route(n, w, body, out, options, routes);
}

}  // namespace dovra::ep_cpu::nbits
