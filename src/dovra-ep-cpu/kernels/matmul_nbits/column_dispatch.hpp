// How one decode row's output columns [0, n) are spread over threads.
//
// The split rule (`decode_column_split`) says whether n columns of cost w
// are worth splitting over T threads and into ranges of how many columns.
// A row then takes the first route open to the calling thread:
//
//   NUMA      the thread is in numa-split decode mode and the node pools
//             exist: columns go to the nodes in proportion to their workers,
//             and each node splits its share again by the rule over its own
//             threads (or the thread budget)
//   SPMD      the thread is in persistent decode mode and the pool exists:
//             split by the rule over the pool's participants, else serial
//   flat      the rule over the thread budget (else the current pool's
//             threads): below 16 threads ceil(n / S) chunks of S columns on
//             the data-parallel pool (the decode worker pool when a budget is
//             set); from 16 threads tasks on the task runtime
//
// Serial means one body call for all n columns on the calling thread. Every
// route gives the serial result bit for bit: a column's value never depends
// on the range it was computed in.
#pragma once

#include <cstdint>
#include <optional>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_adapters.hpp"
#include "dovra-ep-cpu/task_runtime/numa_split.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

namespace dovra::ep_cpu::nbits {

struct ColumnDispatchOptions {
  // Apply the rule over the flat thread count before any route (the 8-bit
  // weight driver).
  bool gate_first = false;
  // The 4-bit f32 driver's row count: with 16 threads or more, large
  // products of 32 rows or more stay on the data-parallel pool.
  std::optional<uint64_t> m;
};

// The decode routes a dispatch may take; tests hand in their own.
struct DecodeRoutes {
  const task_runtime::NumaSplitPools* numa = nullptr;
  const task_runtime::SpmdDecodePool* spmd = nullptr;
  // The data-parallel pool of the flat route; null: the current one.
  task_runtime::WorkStealingPool* flat_pool = nullptr;
  // Those of the calling thread's decode mode.
  static DecodeRoutes of_thread();
};

// A body over a column range, by reference.
struct ColumnsRef {
  const void* state = nullptr;
  void (*run)(const void* state, uint64_t first, float* out, uint64_t count) = nullptr;
  void operator()(uint64_t first, float* out, uint64_t count) const {
    run(state, first, out, count);
  }
};

void dispatch_columns(uint64_t n, uint64_t w, ColumnsRef body, float* out,
                      const ColumnDispatchOptions& options, const DecodeRoutes& routes);

// The data-parallel pool the calling thread runs on: the decode worker
// pool from one of its threads, else the global pool.
task_runtime::WorkStealingPool& current_data_parallel_pool();

// The workers a decode dispatch from the calling thread would use: the node
// pools' workers together on the NUMA route, the persistent pool's
// participants on the SPMD route, else the data-parallel pool's threads
// (at least 1). Decode-time kernels without a per-node form (attention) size
// their work by it.
uint64_t decode_worker_count(const DecodeRoutes& routes = DecodeRoutes::of_thread());

template <class Env>
void dispatch_decode_columns(uint64_t n, uint64_t w, RowRangeBody<Env> body, const Env& env,
                             float* out, const ColumnDispatchOptions& options = {},
                             const DecodeRoutes& routes = DecodeRoutes::of_thread()) {
  struct Bound {
    RowRangeBody<Env> body;
    const Env* env;
  } bound{body, &env};
  ColumnsRef ref{&bound, [](const void* s, uint64_t first, float* o, uint64_t count) {
                   const Bound& b = *static_cast<const Bound*>(s);
                   b.body(*b.env, first, o, count);
                 }};
  dispatch_columns(n, w, ref, out, options, routes);
}

}  // namespace dovra::ep_cpu::nbits
