// A run's inputs against the graph's declarations: element types, ranks and
// static dims are checked, symbolic dims are bound, and the caller's bytes
// reach the input values' buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/io_metadata.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {

// One element of a run's input slice, in the caller's order.
struct HostInput {
  std::string_view name;
  const Tensor& tensor;
};

// Checks one given value against its declaration, binding new symbols into
// `table`: element type first, then rank, then each dim in order.
SessionResult<void> bind_value_symbols(const ExecutorPlan& plan, std::string_view name, ir::ValueId value,
                                       ir::DataType dtype, std::span<const uint64_t> dims,
                                       SymbolBindings& table);

// The symbols a run's inputs bind, and the graph input each one names (in
// the caller's order), so that the run looks each name up once.
struct FedInputs {
  SymbolBindings symbols;
  std::vector<ir::ValueId> values;
};

// Every host input in the caller's order; an unknown name is InputNotFound.
SessionResult<FedInputs> bind_symbols(const ExecutorPlan& plan, std::span<const HostInput> inputs);

// Byte counts of one input binding, for the phase profile.
struct BindCounts {
  uint64_t host_bytes = 0;
  uint64_t borrowed_bytes = 0;
};

// A value whose table entry is the caller's memory for the length of one
// run: `own` is the executor's buffer it replaced, none when the value had
// no buffer of those dims (then none is made, and the entry goes after the
// run).
struct BorrowedInput {
  ir::ValueId value;
  std::optional<ep::DeviceBuffer> own;
};

// Puts each input's bytes into its value's buffer: borrowed in place when
// the caller's memory can stand for it (host memory on the provider's
// device, aligned to its element size, not a graph output), else uploaded. `values` are the inputs' graph values, as `bind_symbols` found
// them. Borrowed values are appended to `borrowed`; the caller restores
// them with `restore_borrowed_inputs` once the run ends, in every case.
SessionResult<BindCounts> bind_inputs(const ExecutorPlan& plan, ExecutorBuffers& buffers,
                                      const ep::ExecutionProvider& provider, std::span<const HostInput> inputs,
                                      std::span<const ir::ValueId> values, std::vector<BorrowedInput>& borrowed);
void restore_borrowed_inputs(ExecutorBuffers& buffers, std::vector<BorrowedInput>& borrowed);

}  // namespace dovra::session
