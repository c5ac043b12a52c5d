// A dense, read-only picture of a validated graph for providers.
//
// Nodes are numbered by their topological position and values by their rank
// among live values; every adjacency list is one flat array with ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::ir {

struct IndexRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

struct DenseConsumer {
  uint32_t node = 0;  // dense node index
  uint32_t slot = 0;
  friend bool operator==(const DenseConsumer&, const DenseConsumer&) = default;
};

struct GraphView {
  std::vector<NodeId> node_ids;
  std::vector<ValueId> value_ids;
  std::vector<std::optional<uint32_t>> node_index;
  std::vector<std::optional<uint32_t>> value_index;
  std::vector<IndexRange> input_ranges;
  std::vector<std::optional<uint32_t>> inputs;
  std::vector<IndexRange> output_ranges;
  std::vector<uint32_t> outputs;
  std::vector<std::optional<uint32_t>> value_producers;
  std::vector<IndexRange> consumer_ranges;
  std::vector<DenseConsumer> consumers;
  std::vector<bool> value_is_initializer;

  static Result<GraphView, IrError> build(const Graph& graph);

  const Node& node(const Graph& graph, uint32_t dense) const;
  const Value& value(const Graph& graph, uint32_t dense) const;
  std::span<const std::optional<uint32_t>> node_inputs(uint32_t dense) const;
  std::span<const uint32_t> node_outputs(uint32_t dense) const;
  std::span<const DenseConsumer> value_consumers(uint32_t dense) const;
};

}  // namespace dovra::ir
