// How the byte-moving kernels (Gather rows, Concat slabs) split a large
// output over the kernel task pool. They follow the host-copy plan: below
// host_copy_parallel_min_bytes one memcpy stream wins, above it at most eight
// pieces, one per participant, since a copy is bound by memory bandwidth and
// finer pieces only add dispatch cost.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dovra-ep-cpu/host_copy.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu {

// How many pieces `units` units of `unit_bytes` bytes each are copied in by
// `participants` threads; 1 means the calling thread alone.
inline uint64_t output_piece_count(uint64_t units, uint64_t unit_bytes, uint64_t participants) {
  if (units < 2) return 1;
  uint64_t total = 0;
  if (__builtin_mul_overflow(units, unit_bytes, &total)) total = UINT64_MAX;
  CopyPlan plan = plan_host_copy(total, task_runtime::host_copy_parallel_min_bytes(), participants);
  return std::min(plan.chunks, units);
}

// Calls body(first_unit, end_unit) over `units` units of `unit_bytes` output
// bytes, in whole units, spread over the task pool when the output is large.
// Inside a task body, or with no pool, everything runs on the calling thread.
template <class Body>
void split_output_units(uint64_t units, uint64_t unit_bytes, Body&& body) {
  if (units == 0) return;
  auto run_all = [&] { body(uint64_t{0}, units); };
  namespace tr = task_runtime;
  if (output_piece_count(units, unit_bytes, 8) <= 1 || tr::inside_any_task_body()) return run_all();
  tr::RuntimeChoice choice = tr::choose_task_runtime();
  if (choice.kind == tr::RuntimeChoice::Kind::Inline) return run_all();
  uint64_t pieces = output_piece_count(units, unit_bytes, choice.participants);
  if (pieces <= 1) return run_all();
  auto task = [&](uint64_t t) {
    tr::UnitRange r = tr::balanced_task_range(t, pieces, units);
    if (r.first < r.end) body(r.first, r.end);
  };
  tr::run_on(choice, pieces, task, run_all);
}

}  // namespace dovra::ep_cpu
