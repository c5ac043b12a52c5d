// Which plan steps get their kernels ahead of running them, and the one way
// a step's kernel is obtained from the cache (shared with the kernel step).
//
// A graph whose shapes are all static compiles every plain step during the
// build, so its first run creates no kernel; warm-up does the same for a
// session asked to, and each run compiles what its resolved shapes settle
// before the first step runs. A step keeps the key of its last kernel, so a
// run at the shapes of the previous one compiles nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// Compiles, in plan order, every step that is not control flow or a
// sequence operator, whose present inputs all have dims in `resolved`, and
// whose last kernel is not still cached under these shapes. The first
// failing step ends the pass; its last key stays as it was.
SessionResult<KernelPlanCounts> compile_kernel_plan(Executor& ex, const ResolvedShapes& resolved);

// The pass a run makes before its steps. On a graph without symbols every
// run resolves the same shapes, so once a run's pass found every kernel in
// place, later runs do not walk the plan again while no step has obtained a
// kernel and the cache has evicted none; the pass's record then repeats the
// counts of the pass it stands for.
SessionResult<KernelPlanCounts> compile_kernel_plan_for_run(Executor& ex, const ResolvedShapes& resolved);

// Warm-up: for a graph without symbols, the compile plan over its static
// shapes; nothing for a graph with symbols.
SessionResult<void> prepare_static_kernels(Executor& ex);

// Input shapes as a kernel key holds them: one entry per input slot of the
// step, empty for an absent input.
using KeyShapes = std::vector<std::vector<int64_t>>;

// True when the step's last kernel is still cached under exactly `shapes`.
bool step_kernel_is_current(const Executor& ex, size_t step_index, const KeyShapes& shapes);

// Gets (or makes) the step's kernel for `shapes` and records its key as the
// step's last one. `constants` holds one flag per input slot.
SessionResult<KernelLookup> obtain_step_kernel(Executor& ex, size_t step_index, const KeyShapes& shapes,
                                               std::span<const bool> constants);

}  // namespace dovra::session
