// The parallel-for drivers CPU kernels split their work through.
//
// A driver decides whether the work is worth splitting, into how many tasks
// (at most two per participant, so a late thread still finds a share), and on
// which runtime; whatever no runtime takes runs on the calling thread. Called
// from inside a task body a driver always runs inline, so nested parallelism
// can never make a pool wait for itself.
#pragma once

#include <cstdint>

#include "dovra-ep-cpu/task_runtime/task_runtime_handle.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr const char* kChunkZeroText = "chunk size must be greater than zero";
inline constexpr const char* kSubChunkZeroText = "chunk size must be non-zero";

// Work below these sizes never leaves the calling thread.
inline constexpr uint64_t kTransposeParallelMinElements = 262144;
inline constexpr uint64_t kSoftmaxParallelMinElements = 16384;

struct UnitRange {
  uint64_t first = 0;
  uint64_t end = 0;
  bool operator==(const UnitRange&) const = default;
};

// Task t's share of `units` over `tasks` tasks: shares differ by at most one,
// the larger ones first. `tasks` must not be 0.
UnitRange balanced_task_range(uint64_t task, uint64_t tasks, uint64_t units);

// Tasks for `chunks` chunks, at least `min_chunks_per_task` each, over
// `participants` threads; 1 or less means inline.
uint64_t chunk_task_count(uint64_t chunks, uint64_t min_chunks_per_task, uint64_t participants);

// A kernel's own sub-chunk length must not be 0; a broken caller otherwise.
inline void check_sub_chunk_len(uint64_t len) { DOVRA_ASSERT(len != 0, kSubChunkZeroText); }

// Calls body(first_chunk, end_chunk) over ceil(n / chunk_len) chunks; a chunk
// range covers items first * chunk_len up to min(n, end * chunk_len).
template <class Body>
void parallel_for_chunks(uint64_t n, uint64_t chunk_len, uint64_t min_chunks_per_task,
                         Body&& body) {
  DOVRA_ASSERT(chunk_len != 0, kChunkZeroText);
  uint64_t chunks = n / chunk_len + (n % chunk_len != 0);
  if (chunks == 0) return;
  auto run_all = [&] { body(uint64_t{0}, chunks); };
  if (inside_any_task_body()) return run_all();
  RuntimeChoice choice = choose_task_runtime();
  uint64_t tasks = chunk_task_count(chunks, min_chunks_per_task, choice.participants);
  if (choice.kind == RuntimeChoice::Kind::Inline || tasks <= 1) return run_all();
  auto task = [&](uint64_t t) {
    UnitRange r = balanced_task_range(t, tasks, chunks);
    if (r.first < r.end) body(r.first, r.end);
  };
  run_on(choice, tasks, task, run_all);
}

// How a row-blocked driver cuts its output: B rows per block, `blocks` blocks
// of B * row_len elements. `parallel` is false when the work stays inline.
struct RowBlockPlan {
  bool parallel = false;
  uint64_t rows_per_block = 0;
  uint64_t blocks = 0;
  uint64_t tasks = 0;
};

// Plans of the Transpose and Softmax drivers for `participants` threads.
RowBlockPlan plan_transpose_rows(uint64_t rows, uint64_t row_len, uint64_t n,
                                 uint64_t participants);
RowBlockPlan plan_softmax_rows(uint64_t rows, uint64_t cols, uint64_t n, uint64_t participants);

namespace parallel_detail {
// Runs body(first_row, out_first, out_end) per block range; inline work goes
// block after block, and work too small to plan goes in one call.
template <class Body>
void run_row_blocks(uint64_t rows, uint64_t row_len, uint64_t n, Body& body,
                    RowBlockPlan (*plan_for)(uint64_t, uint64_t, uint64_t, uint64_t)) {
  RowBlockPlan probe = plan_for(rows, row_len, n, 2);
  if (!probe.parallel || inside_any_task_body()) return body(uint64_t{0}, uint64_t{0}, n);
  RuntimeChoice choice = choose_task_runtime();
  if (choice.kind == RuntimeChoice::Kind::Pool && choice.pool->worker_count() == 0)
    return body(uint64_t{0}, uint64_t{0}, n);
  RowBlockPlan plan = plan_for(rows, row_len, n, choice.participants);
  uint64_t block_len = plan.rows_per_block * row_len;
  if (plan.blocks == 0) return;
  auto run_blocks = [&](uint64_t first, uint64_t end) {
    for (uint64_t b = first; b < end; ++b)
      body(b * plan.rows_per_block, b * block_len, std::min(n, (b + 1) * block_len));
  };
  auto run_all = [&] { run_blocks(0, plan.blocks); };
  if (choice.kind == RuntimeChoice::Kind::Inline || !plan.parallel) return run_all();
  auto task = [&](uint64_t t) {
    UnitRange r = balanced_task_range(t, plan.tasks, plan.blocks);
    if (r.first < r.end)
      body(r.first * plan.rows_per_block, r.first * block_len, std::min(n, r.end * block_len));
  };
  run_on(choice, plan.tasks, task, run_all);
}
}  // namespace parallel_detail

// Transpose over `rows` rows of `row_len` elements into an output of n
// elements: body(first_row, out_first, out_end) per piece.
template <class Body>
void transpose_parallel_rows(uint64_t rows, uint64_t row_len, uint64_t n, Body&& body) {
  parallel_detail::run_row_blocks(rows, row_len, n, body, &plan_transpose_rows);
}

// Softmax over `rows` rows of `cols` f32 elements, n elements in all:
// body(first_row, first_element, end_element) per piece.
template <class Body>
void softmax_parallel_rows(uint64_t rows, uint64_t cols, uint64_t n, Body&& body) {
  parallel_detail::run_row_blocks(rows, cols, n, body, &plan_softmax_rows);
}

// Elementwise work on an installed runtime only: false when none is installed
// or ready (the caller runs its own path); else body(first, end) over pieces
// of at least 4096 elements, and true.
template <class Body>
bool try_parallel_elementwise(uint64_t n, Body&& body) {
  const auto& installed = ep::installed_task_runtime();
  if (!installed || !installed->probe_ready()) return false;
  uint64_t chunk = std::max<uint64_t>(n / 64 + (n % 64 != 0), 4096);
  chunk = (chunk + 7) / 8 * 8;
  if (chunk >= n) {
    body(uint64_t{0}, n);
    return true;
  }
  uint64_t tasks = n / chunk + (n % chunk != 0);
  installed->run_tasks(tasks, [&](uint64_t i) { body(i * chunk, std::min(n, (i + 1) * chunk)); });
  return true;
}

}  // namespace dovra::ep_cpu::task_runtime
