// Joining a sequence's elements into one tensor, along an existing axis
// (concatenation) or a new one (stacking). A plan checks the sequence and
// fixes the output's shape and copy geometry first, so the caller allocates
// the output once at its final size; the execution then fills it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-session/sequence/sequence_value.hpp"

namespace dovra::session {

struct ConcatPlan {
  std::vector<uint64_t> output_shape;
  uint64_t output_bytes = 0;
  uint64_t axis = 0;         // normalised
  uint64_t outer_count = 0;  // product of the dims before the axis
  uint64_t row_bytes = 0;    // one inner block: dims after the axis (from it when stacking) times the byte size
  uint64_t extent = 0;       // sum of the axis dims, or the element count when stacking
  bool new_axis = false;
  ir::DataType dtype = ir::DataType::Undefined;
};

SequenceResult<ConcatPlan> plan_concat_from_sequence(const SequenceValue& seq, int64_t axis, bool new_axis);

// Writes every element into `dst` (at least `output_bytes` long) through
// `provider`. Each element is read once: a contiguous host element in
// place, any other one gathered (or downloaded) whole; then each of its
// outer blocks goes to the output in one copy.
SessionResult<void> execute_concat_from_sequence(const ConcatPlan& plan, const SequenceValue& seq,
                                                 const ep::ExecutionProvider& provider, ep::DeviceBuffer& dst);

// Stacks equally shaped host byte slices along a new axis `axis` of an
// element shape: the output shape and its bytes.
struct StackedBytes {
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;
};
SequenceResult<StackedBytes> stack_byte_slices(std::span<const std::span<const uint8_t>> sources,
                                               std::span<const uint64_t> element_shape, uint64_t axis,
                                               uint64_t element_bytes);

}  // namespace dovra::session
