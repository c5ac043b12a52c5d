// How much activation memory a graph needs when values whose lifetimes do
// not overlap share buffers, measured against one buffer per value.
//
// The plan is a measurement at the shapes of one run: the executor still
// sizes and binds its own buffers, and keeps only a summary of the plan.
// Every tracked value gets a slot; a slot is reused only after the last read
// of the value holding it, so two values that are live at the same step never
// share one.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-ir/ids.hpp"
#include "dovra-memory/liveness.hpp"
#include "dovra-memory/value_index.hpp"

namespace dovra::memory {

struct MemorySlot {
  uint64_t size_bytes = 0;  // the size of the value that opened it; never grows
  uint32_t index = 0;       // its position in the plan's slots
  friend bool operator==(const MemorySlot&, const MemorySlot&) = default;
};

struct ActivationMemoryPlan {
  std::vector<MemorySlot> slots;
  std::unordered_map<ir::ValueId, uint32_t> assignments;  // tracked value -> slot index
  uint64_t peak_bytes = 0;   // sum of the slot sizes
  uint64_t num_slots = 0;
  uint64_t naive_bytes = 0;  // sum of the tracked values' sizes
  double savings_ratio = 0.0;  // 1 - peak / naive; 0 when naive is 0
  friend bool operator==(const ActivationMemoryPlan&, const ActivationMemoryPlan&) = default;
};

// The planner's answer. Alternatives in this order:
struct ActivationPlanOutcome {
  struct Planned {
    ActivationMemoryPlan plan;
    friend bool operator==(const Planned&, const Planned&) = default;
  };
  // Tracked values whose byte size is not known at this run, ascending; one
  // is enough to cancel the plan.
  struct UnknownSizes {
    std::vector<ir::ValueId> values;
    friend bool operator==(const UnknownSizes&, const UnknownSizes&) = default;
  };
  // The graph has a cycle, so there are no steps to plan over.
  struct NoOrder {
    friend bool operator==(const NoOrder&, const NoOrder&) = default;
  };
  std::variant<Planned, UnknownSizes, NoOrder> v;

  const ActivationMemoryPlan* planned() const {
    const Planned* p = std::get_if<Planned>(&v);
    return p ? &p->plan : nullptr;
  }
  const std::vector<ir::ValueId>* unknown_sizes() const {
    const UnknownSizes* u = std::get_if<UnknownSizes>(&v);
    return u ? &u->values : nullptr;
  }
  bool no_order() const { return std::holds_alternative<NoOrder>(v); }
  std::string debug() const;
  friend bool operator==(const ActivationPlanOutcome&, const ActivationPlanOutcome&) = default;
};

using DTypeMap = std::unordered_map<ir::ValueId, ir::DataType>;

// The size information of one run, borrowed from the executor's tables.
struct ValueSizeSources {
  const DimsMap& run_dims;     // shapes resolved during this run; consulted first
  const DimsMap& buffer_dims;  // shapes of the buffers the executor holds
  const DTypeMap& dtypes;      // element type of each value
};

// Plans the activation values of `graph`. Views get no slot of their own:
// their reads keep their root's slot taken. A value whose size cannot be
// stated in 64 bits, alone or summed with the others, is reported unknown.
ActivationPlanOutcome plan_activation_memory(const ir::Graph& graph, const ViewSources& views,
                                             const SubgraphReads& subgraph_reads,
                                             const ValueSizeSources& sizes);

void debug_write(std::string& out, const MemorySlot& slot);
void debug_write(std::string& out, const ActivationPlanOutcome& outcome);

}  // namespace dovra::memory
