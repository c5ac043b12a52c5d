// How tensors enter sequences and leave them without copying bytes.
//
// A tensor value that becomes an element hands its allocation to a shared
// buffer; the value's own entry becomes a borrowed buffer over it, so later
// steps still read the value where they always did. A SequenceAt output
// reads the element's bytes in place the same way. Bytes are copied only
// for memory the executor does not own (a caller's feed, a weight), for
// caller-bound outputs, and for a strided element taken out as a tensor.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

// The value's element type as the plan declares it.
ir::DataType value_element_type(const Executor& ex, ir::ValueId v);

// The tensor value as an element sharing its allocation.
SessionResult<SequenceTensor> sequence_element_from_tensor(Executor& ex, ir::ValueId value,
                                                           const ResolvedShapes& resolved);

// Readies a tensor output of (dtype, dims, bytes): the caller's binding when
// it has one (which must fit), else an executor buffer of that size.
SessionResult<void> prepare_sequence_tensor_output(Executor& ex, ir::ValueId value, ir::DataType dtype,
                                                   std::span<const uint64_t> dims, uint64_t bytes,
                                                   ResolvedShapes& resolved, const RunBindings& bindings);
// Prepares the output and copies `bytes` into it.
SessionResult<void> write_sequence_tensor_output(Executor& ex, ir::ValueId value, ir::DataType dtype,
                                                 std::span<const uint64_t> dims, std::span<const uint8_t> bytes,
                                                 ResolvedShapes& resolved, const RunBindings& bindings);
// The element as the output value: read in place when unbound and
// contiguous, else copied.
SessionResult<void> write_sequence_at_output(Executor& ex, ir::ValueId value, const SequenceTensor& element,
                                             ResolvedShapes& resolved, const RunBindings& bindings);

// Ends the run's use of sequences: the sequence table empties, and each
// allocation shared with elements comes back to its value when nothing
// else holds it (or is let go, for the next run to size afresh).
void settle_sequence_tables(Executor& ex);

}  // namespace dovra::session
