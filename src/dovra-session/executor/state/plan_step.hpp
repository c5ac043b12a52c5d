// One step of the execution plan: the node it runs and what the executor
// needs to know about its inputs and outputs without looking at the graph.
#pragma once

#include <optional>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/ids.hpp"

namespace dovra::session {

struct PlanStep {
  // Slot order; an absent optional input is empty; trailing empties dropped.
  std::vector<std::optional<ir::ValueId>> inputs;
  std::vector<ir::ValueId> outputs;
  std::vector<ir::DataType> input_types;  // Undefined for an absent input
  std::vector<ir::DataType> output_types;
  // True where this step is the input's last reader and it is not a graph output.
  std::vector<bool> last_use;
  std::vector<ir::ValueId> weight_handle_inputs;
  // Values whose last reader is this step and that the run may free after it.
  std::vector<ir::ValueId> release_after_step;
  ir::NodeId node;
};

}  // namespace dovra::session
