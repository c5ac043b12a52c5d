// Value mapping between a graph and the partition graphs cut from it, the
// earliest topological position of a node set, and binding named inputs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph.hpp"

namespace dovra::session {

using PartitionValueMap = std::unordered_map<ir::ValueId, ir::ValueId>;

// The partition's copy of a source value (type and shape, named
// "hetero_v{id}"), made once per partition.
ir::ValueId import_partition_value(const ir::Graph& source, ir::Graph& partition, PartitionValueMap& map,
                                   ir::ValueId value);

// The smallest position of the listed nodes that have one; 0 when none does.
uint64_t earliest_topological_position(const std::unordered_map<ir::NodeId, uint64_t>& positions,
                                       std::span<const ir::NodeId> nodes);

// Binds each named graph input to the first feed entry of the same name;
// unnamed or unfed inputs stay unbound.
template <class Ref>
void bind_inputs_by_name(std::unordered_map<ir::ValueId, Ref>& bound, std::span<const ir::ValueId> inputs,
                         const ir::Graph& graph, std::span<const std::pair<std::string, Ref>> feed) {
  for (ir::ValueId id : inputs) {
    const ir::Value& value = graph.value(id);
    if (!value.name) continue;
    for (const auto& [name, ref] : feed) {
      if (name != *value.name) continue;
      bound.insert_or_assign(id, ref);
      break;
    }
  }
}

// One "{count} node(s) on {label}" text per placement count, ascending by
// provider index; the label is "name (device:index)" for a listed provider
// and "ep#{index}" otherwise.
using ProviderList = std::vector<std::pair<std::shared_ptr<ep::ExecutionProvider>, uint32_t>>;
void placement_count_texts(const std::map<uint32_t, uint64_t>& counts, const ProviderList& providers,
                           std::vector<std::string>& out);

}  // namespace dovra::session
