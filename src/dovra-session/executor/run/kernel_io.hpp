// What a kernel reads and writes during one step: input records over the
// executor's storage, and each output's storage, which is a zero-copy view
// of an input, a buffer donated by an input, or a buffer the executor owns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

// One kernel input; the view's dims and strides point into this record.
struct InputRecord {
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  ep::TensorView view;
  std::vector<std::byte> host_copy;  // a dense copy for kernels that cannot read strides
  bool addressable = false;
};

// An output's storage for one kernel call: an executor-owned buffer taken
// out of the value tables, or none when the caller bound the output and
// lends its memory.
struct TakenOutput {
  ir::ValueId value;
  std::optional<ep::DeviceBuffer> buffer;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  std::byte* data = nullptr;
  uint64_t len = 0;
};

// Records for the step's inputs at their concrete dims. Views point into the
// returned records, so the list must not be resized afterwards.
SessionResult<std::vector<InputRecord>> build_input_records(const Executor& ex, const PlanStep& step,
                                                            std::span<const std::vector<uint64_t>> shapes,
                                                            const RunBindings& bindings = no_run_bindings());

// Gives a dense host copy to each strided input the kernel cannot read.
SessionResult<void> materialize_strided_inputs(const ep::Kernel& kernel, const ir::Node& node,
                                               std::vector<InputRecord>& records);

// Records the kernel's view outputs; the kernel then does not run.
SessionResult<void> bind_view_outputs(Executor& ex, const PlanStep& step,
                                      std::span<const ep::ViewOutput> specs, ResolvedShapes& resolved,
                                      const RunBindings& bindings = no_run_bindings());

// The input whose buffer a single-output step may take over, if any.
std::optional<ir::ValueId> find_in_place_donor(const Executor& ex, const PlanStep& step,
                                               const ep::Kernel& kernel, std::span<const uint64_t> out_dims,
                                               const RunBindings& bindings = no_run_bindings());
SessionResult<void> donate_input_buffer(Executor& ex, ir::ValueId donor, ir::ValueId output,
                                        std::span<const uint64_t> dims);

// A buffer of the right byte size for every output; an unchanged size keeps
// its buffer without a provider call. A caller-bound output must fit its
// binding (type, bytes and dims); it is never written short.
SessionResult<void> prepare_output_buffers(Executor& ex, const PlanStep& step,
                                           std::span<const std::vector<uint64_t>> shapes,
                                           const RunBindings& bindings = no_run_bindings());

// Takes the output buffers out of the value tables for the kernel call;
// caller-bound outputs lend their memory instead.
SessionResult<std::vector<TakenOutput>> take_output_buffers(Executor& ex, const PlanStep& step,
                                                            std::span<const std::vector<uint64_t>> shapes,
                                                            const RunBindings& bindings = no_run_bindings());

// Hands taken executor buffers back to the provider after a failed call and
// forgets their shapes; caller-bound outputs are left alone.
void give_back_outputs(Executor& ex, std::vector<TakenOutput>& taken) noexcept;

}  // namespace dovra::session
