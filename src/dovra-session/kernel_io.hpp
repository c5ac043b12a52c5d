// What a kernel reads and writes during one step: input records over the
// executor's storage, and each output's storage, which is a zero-copy view
// of an input, a buffer donated by an input, or a buffer the executor owns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-session/executor.hpp"

namespace dovra::session {

// One kernel input; the view's dims and strides point into this record.
struct InputRecord {
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  ep::TensorView view;
  std::vector<std::byte> host_copy;  // a dense copy for kernels that cannot read strides
  bool addressable = false;
};

// An executor-owned output buffer lent to the kernel for one call.
struct TakenOutput {
  ir::ValueId value;
  ep::DeviceBuffer buffer;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
};

// Records for the step's inputs at their concrete dims. Views point into the
// returned records, so the list must not be resized afterwards.
SessionResult<std::vector<InputRecord>> build_input_records(const Executor& ex, const PlanStep& step,
                                                            std::span<const std::vector<uint64_t>> shapes);

// Gives a dense host copy to each strided input the kernel cannot read.
SessionResult<void> materialize_strided_inputs(const ep::Kernel& kernel, const ir::Node& node,
                                               std::vector<InputRecord>& records);

// Records the kernel's view outputs; the kernel then does not run.
SessionResult<void> bind_view_outputs(Executor& ex, const PlanStep& step,
                                      std::span<const ep::ViewOutput> specs, ResolvedShapes& resolved);

// The input whose buffer a single-output step may take over, if any.
std::optional<ir::ValueId> find_in_place_donor(const Executor& ex, const PlanStep& step,
                                               const ep::Kernel& kernel, std::span<const uint64_t> out_dims);
SessionResult<void> donate_input_buffer(Executor& ex, ir::ValueId donor, ir::ValueId output,
                                        std::span<const uint64_t> dims);

// A buffer of the right byte size for every output; an unchanged size keeps
// its buffer without a provider call.
SessionResult<void> prepare_output_buffers(Executor& ex, const PlanStep& step,
                                           std::span<const std::vector<uint64_t>> shapes);

// Takes the output buffers out of the value tables for the kernel call.
SessionResult<std::vector<TakenOutput>> take_output_buffers(Executor& ex, const PlanStep& step,
                                                            std::span<const std::vector<uint64_t>> shapes);

}  // namespace dovra::session
