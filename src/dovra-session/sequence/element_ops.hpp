// The sequence operators that rearrange elements without touching tensor
// bytes: every result shares its buffers with the input's elements (or with
// the split input), and the input sequence is never modified.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "dovra-session/sequence/sequence_value.hpp"

namespace dovra::session {

// Absent (chunks of 1), a chunk size, or explicit sizes.
struct SplitSpec {
  struct Absent {};
  struct Chunk { int64_t size = 0; };
  struct Sizes { std::vector<int64_t> sizes; };
  std::variant<Absent, Chunk, Sizes> v;
};

SequenceResult<SequenceTensor> sequence_at(const SequenceValue& seq, int64_t position);
SequenceResult<SequenceValue> sequence_erase(const SequenceValue& seq, std::optional<int64_t> position);
SequenceResult<SequenceValue> sequence_insert(const SequenceValue& seq, SequenceTensor element,
                                              std::optional<int64_t> position);
SequenceResult<SequenceValue> sequence_construct(std::vector<SequenceTensor> elements);
SequenceResult<SequenceValue> split_to_sequence(const SequenceTensor& input, int64_t axis, const SplitSpec& split,
                                                bool keepdims);

}  // namespace dovra::session
