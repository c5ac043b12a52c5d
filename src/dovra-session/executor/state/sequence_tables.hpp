// What the sequence operators keep in an executor: the run's sequence
// values, and the allocations tensor values share with sequence elements.
#pragma once

#include <memory>

#include "dovra-session/executor/state/value_map.hpp"
#include "dovra-session/sequence/sequence_value.hpp"

namespace dovra::session {

struct SequenceTables {
  // The live sequences of the current run, by the value that holds them.
  ValueMap<SequenceValue> sequences;
  // A tensor value whose allocation became shared with sequence elements:
  // its entry in the value buffers is a borrowed buffer over this one. A
  // value whose bytes a SequenceAt output reads in place is recorded here
  // too, with the element's allocation.
  ValueMap<std::shared_ptr<SharedTensorBuffer>> shared_buffers;
};

}  // namespace dovra::session
