// What a kernel reads and writes during one step: input records over the
// executor's storage, and each output's storage, which is a zero-copy view
// of an input, a buffer donated by an input, or a buffer the executor owns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/step_frame.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

// Points the frame's records (one per input slot) at the inputs' storage,
// over the frame's input dims. With `same_dims` the records were made for
// these dims on the step's last run: only where each input lives is looked
// up again. Views point into the records, so the list is not resized
// afterwards.
SessionResult<void> refresh_input_records(const Executor& ex, const PlanStep& step, StepFrame& frame,
                                          bool same_dims, const RunBindings& bindings = no_run_bindings());

// Gives a dense host copy to each strided input the kernel cannot read;
// true when it made one.
SessionResult<bool> materialize_strided_inputs(const ep::Kernel& kernel, const ir::Node& node,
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
// `bytes` holds each output's storage bytes at `shapes` (none when they
// overflow), as `output_storage_bytes` gives them.
SessionResult<void> prepare_output_buffers(Executor& ex, const PlanStep& step,
                                           std::span<const std::vector<uint64_t>> shapes,
                                           std::span<const std::optional<uint64_t>> bytes,
                                           const RunBindings& bindings = no_run_bindings());

// Holds each output's storage for the kernel call in `taken` (one per
// output): its executor buffer, or the caller's memory for a bound output.
// A missing buffer drops the buffers held so far.
SessionResult<void> take_output_buffers(Executor& ex, const PlanStep& step,
                                        std::span<const std::vector<uint64_t>> shapes,
                                        std::span<const std::optional<uint64_t>> bytes, const RunBindings& bindings,
                                        std::vector<TakenOutput>& taken);

// Each output's storage bytes at `shapes`, into `bytes`; none where they
// overflow or the element type is not known.
void output_storage_bytes(const PlanStep& step, std::span<const std::vector<uint64_t>> shapes,
                          std::vector<std::optional<uint64_t>>& bytes);

// Hands the held executor buffers back to the provider after a failed call
// and forgets their shapes; caller-bound outputs are left alone.
void give_back_outputs(Executor& ex, std::vector<TakenOutput>& taken) noexcept;

}  // namespace dovra::session
