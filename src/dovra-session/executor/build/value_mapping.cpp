#include "dovra-session/executor/build/value_mapping.hpp"

#include <fmt/format.h>

namespace dovra::session {

ir::ValueId import_partition_value(const ir::Graph& source, ir::Graph& partition, PartitionValueMap& map,
                                   ir::ValueId value) {
  if (auto it = map.find(value); it != map.end()) return it->second;
  const ir::Value& v = source.value(value);
  ir::ValueId copy = partition.add_value(v.dtype, v.shape);
  partition.value_mut(copy).name = fmt::format("hetero_v{}", value.value);
  map.emplace(value, copy);
  return copy;
}

uint64_t earliest_topological_position(const std::unordered_map<ir::NodeId, uint64_t>& positions,
                                       std::span<const ir::NodeId> nodes) {
  std::optional<uint64_t> best;
  for (ir::NodeId n : nodes) {
    auto it = positions.find(n);
    if (it == positions.end()) continue;
    if (!best || it->second < *best) best = it->second;
  }
  return best.value_or(0);
}

void placement_count_texts(const std::map<uint32_t, uint64_t>& counts, const ProviderList& providers,
                           std::vector<std::string>& out) {
  for (const auto& [index, count] : counts) {
    std::string label = fmt::format("ep#{}", index);
    for (const auto& [provider, at] : providers) {
      if (at != index) continue;
      ep::DeviceId d = provider->device();
      label = fmt::format("{} ({}:{})", provider->name(), d.device_type.name(), d.index);
      break;
    }
    out.push_back(fmt::format("{} node(s) on {}", count, label));
  }
}

}  // namespace dovra::session
