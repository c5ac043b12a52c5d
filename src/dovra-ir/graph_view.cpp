#include "dovra-ir/graph_view.hpp"

#include <fmt/format.h>

#include "dovra-ir/id_lists.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ir {
namespace {

constexpr uint64_t kU32Positions = uint64_t{1} << 32;

void check_index(uint64_t index, uint64_t len) {
  if (index >= len)
    support::panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

template <class T>
std::span<const T> range_of(const std::vector<T>& flat, IndexRange r) {
  if (r.start > r.end || r.end > flat.size())
    support::panic(fmt::format("range {}..{} out of range for slice of length {}", r.start, r.end,
                               flat.size()));
  return std::span<const T>(flat).subspan(r.start, r.end - r.start);
}

// Table indexed by id, holding each listed id's position.
template <class Id>
std::vector<std::optional<uint32_t>> position_table(const std::vector<Id>& ids,
                                                    const char* overflow_message) {
  if (ids.size() > kU32Positions) support::panic(overflow_message);
  uint32_t max_id = 0;
  for (Id id : ids) max_id = std::max(max_id, id.value);
  std::vector<std::optional<uint32_t>> table(ids.empty() ? 0 : size_t{max_id} + 1);
  for (size_t k = 0; k < ids.size(); ++k) table[ids[k].value] = static_cast<uint32_t>(k);
  return table;
}

std::optional<uint32_t> lookup(const std::vector<std::optional<uint32_t>>& table, uint32_t id) {
  return id < table.size() ? table[id] : std::nullopt;
}

}  // namespace

Result<GraphView, IrError> GraphView::build(const Graph& graph) {
  auto order = graph.topological_order();
  if (!order) return support::err(IrError{IrError::CycleDetected{}});

  GraphView view;
  view.node_ids = std::move(order).value();
  view.value_ids = live_value_ids(graph.values);
  view.node_index = position_table(view.node_ids, "node count exceeds u32");
  view.value_index = position_table(view.value_ids, "value count exceeds u32");

  const size_t node_count = view.node_ids.size();
  const size_t value_count = view.value_ids.size();
  std::vector<const Node*> dense_nodes(node_count);
  size_t total_inputs = 0, total_outputs = 0;
  for (size_t k = 0; k < node_count; ++k) {
    dense_nodes[k] = &graph.node(view.node_ids[k]);
    total_inputs += dense_nodes[k]->inputs.size();
    total_outputs += dense_nodes[k]->outputs.size();
  }

  // Flattened slots in dense order, counting each value's readers as we go.
  std::vector<uint64_t> consumer_counts(value_count, 0);
  view.input_ranges.resize(node_count);
  view.output_ranges.resize(node_count);
  view.inputs.reserve(total_inputs);
  view.outputs.reserve(total_outputs);
  for (size_t k = 0; k < node_count; ++k) {
    const Node& node = *dense_nodes[k];
    uint64_t start = view.inputs.size();
    for (const std::optional<ValueId>& in : node.inputs) {
      std::optional<uint32_t> dense;
      if (in) {
        dense = lookup(view.value_index, in->value);
        if (!dense) support::panic("validated node input must be a live value");
        ++consumer_counts[*dense];
      }
      view.inputs.push_back(dense);
    }
    view.input_ranges[k] = {start, view.inputs.size()};
    start = view.outputs.size();
    for (ValueId out : node.outputs) {
      std::optional<uint32_t> dense = lookup(view.value_index, out.value);
      if (!dense) support::panic("validated node output must be a live value");
      view.outputs.push_back(*dense);
    }
    view.output_ranges[k] = {start, view.outputs.size()};
  }

  view.consumer_ranges.resize(value_count);
  uint64_t running = 0;
  for (size_t v = 0; v < value_count; ++v) {
    view.consumer_ranges[v] = {running, running + consumer_counts[v]};
    running += consumer_counts[v];
  }

  // Filled in NodeId order (not dense order), so each value's readers come out
  // ascending by node id and then slot, as the graph's own consumer walks do.
  view.consumers.resize(running);
  std::vector<uint64_t> next(value_count);
  for (size_t v = 0; v < value_count; ++v) next[v] = view.consumer_ranges[v].start;
  graph.nodes.for_each([&](const Node& node) {
    std::optional<uint32_t> dense_node = lookup(view.node_index, node.id.value);
    if (!dense_node) support::panic("every live node must have a dense index");
    if (node.inputs.size() > kU32Positions) support::panic("node input count exceeds u32");
    for (size_t slot = 0; slot < node.inputs.size(); ++slot) {
      if (!node.inputs[slot]) continue;
      uint32_t dense_value = *lookup(view.value_index, node.inputs[slot]->value);
      view.consumers[next[dense_value]++] = {*dense_node, static_cast<uint32_t>(slot)};
    }
  });

  view.value_producers = producer_dense_indices(view.value_ids, graph, view.node_index);
  view.value_is_initializer = value_set_flags(view.value_ids, graph.initializers);
  return view;
}

const Node& GraphView::node(const Graph& graph, uint32_t dense) const {
  check_index(dense, node_ids.size());
  return graph.node(node_ids[dense]);
}

const Value& GraphView::value(const Graph& graph, uint32_t dense) const {
  check_index(dense, value_ids.size());
  return graph.value(value_ids[dense]);
}

std::span<const std::optional<uint32_t>> GraphView::node_inputs(uint32_t dense) const {
  check_index(dense, input_ranges.size());
  return range_of(inputs, input_ranges[dense]);
}

std::span<const uint32_t> GraphView::node_outputs(uint32_t dense) const {
  check_index(dense, output_ranges.size());
  return range_of(outputs, output_ranges[dense]);
}

std::span<const DenseConsumer> GraphView::value_consumers(uint32_t dense) const {
  check_index(dense, consumer_ranges.size());
  return range_of(consumers, consumer_ranges[dense]);
}

}  // namespace dovra::ir
