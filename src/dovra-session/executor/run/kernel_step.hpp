// Runs one plan step through its kernel: resolves output shapes, builds the
// input records, obtains the kernel for the current input shapes, decides
// each output's storage and calls the kernel.
#pragma once

#include <cstddef>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

// Outputs bound by the caller are written into the caller's memory.
SessionResult<void> execute_kernel_step(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                        const RunBindings& bindings = no_run_bindings());

// A step whose kernel sizes its own outputs: runs the kernel's kernel-sized
// call, gives each output a buffer of the size it came back with, copies it
// in and records its dims in `resolved`.
SessionResult<void> run_kernel_sized_step(Executor& ex, const PlanStep& step, const ep::Kernel& kernel,
                                          std::span<const ep::TensorView> inputs, ResolvedShapes& resolved,
                                          const RunBindings& bindings);

// The kernel call itself: finds the workspace the kernel asks for (lent by
// a parent executor, or the record of the requirement's lifetime, grown when
// too small) and runs the kernel. A kernel failure comes back as one line
// naming the node and the names, types and dims of its operands.
SessionResult<void> run_kernel_compute(Executor& ex, const PlanStep& step, const ep::Kernel& kernel,
                                       std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs);

}  // namespace dovra::session
