// One execution of an executor's graph: the run entry, the scoped run it
// reaches, the step loop and the collection of the graph's outputs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-session/executor/run/input_binding.hpp"
#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/runtime_value.hpp"

namespace dovra::session {

// A sequence fed to a graph input; its elements are shared, not copied.
struct SequenceInput {
  std::string_view name;
  const SequenceValue& value;
};

// Runs the graph once for `inputs` (caller's order): the outputs in graph
// output order. Every graph input that is not an initializer must be fed,
// with a tensor or with a sequence.
SessionResult<std::vector<RuntimeValue>> run_executor(Executor& ex, std::span<const HostInput> inputs,
                                                      std::span<const SequenceInput> sequences = {});

// The same run without the release of the step workspace afterwards: the
// entry a control-flow step uses for its body's executor, whose scratch
// memory stays for the next iteration.
SessionResult<std::vector<RuntimeValue>> run_eager(Executor& ex, std::span<const HostInput> inputs,
                                                   std::span<const SequenceInput> sequences = {});

// The number of scoped runs active on the calling thread: 0 outside a run,
// 1 inside a top-level run, more inside the child runs it starts.
uint32_t scoped_run_depth();

// Turns a run's values into tensors; a sequence output is refused.
SessionResult<std::vector<Tensor>> collect_run_tensors(std::vector<RuntimeValue> values);

}  // namespace dovra::session
