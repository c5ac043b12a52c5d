#include "dovra-ir/id_lists.hpp"

#include "dovra-support/panic.hpp"

namespace dovra::ir {

std::vector<NodeId> zero_indegree_nodes(std::span<const uint64_t> indegrees) {
  std::vector<NodeId> ready;
  for (size_t i = 0; i < indegrees.size(); ++i)
    if (indegrees[i] == 0) ready.push_back(NodeId(static_cast<uint32_t>(i)));
  return ready;
}

std::vector<ValueId> live_value_ids(const Arena<Value, ValueId>& values) {
  std::vector<ValueId> ids;
  ids.reserve(values.len());
  const auto& slots = values.slots();
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i]) ids.push_back(ValueId(static_cast<uint32_t>(i)));
  return ids;
}

std::vector<std::optional<uint32_t>> producer_dense_indices(
    std::span<const ValueId> ids, const Graph& graph,
    std::span<const std::optional<uint32_t>> node_dense_index) {
  std::vector<std::optional<uint32_t>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Value* value = graph.try_value(ids[i]);
    if (!value) support::panic("value id not live in graph");
    if (!value->producer) continue;
    uint32_t producer = value->producer->value;
    DOVRA_ASSERT(producer < node_dense_index.size(), "producer id beyond the node dense index table");
    out[i] = node_dense_index[producer];
  }
  return out;
}

}  // namespace dovra::ir
