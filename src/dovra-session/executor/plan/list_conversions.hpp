// Short lists derived from graph and tensor data where the derivation has
// a rule of its own: a filter, a failure condition or a fallback text. Each
// returns a new list and changes nothing; an optional result is absent as a
// whole as soon as one element fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/graph_view.hpp"
#include "dovra-session/executor/state/kernel_cache.hpp"
#include "dovra-session/tensor.hpp"
#include "dovra-shape-inference/dim_expr.hpp"

namespace dovra::session {

using Extents = std::vector<uint64_t>;

std::optional<std::vector<Extents>> concrete_shape_list(std::span<const std::vector<ir::Dim>> shapes);
std::optional<std::vector<int64_t>> constant_dim_values(std::span<const shape_inference::DimExpr> exprs);
// Also absent when a constant is negative.
std::optional<Extents> constant_extents(std::span<const shape_inference::DimExpr> exprs);
// Absent when an extent is 0 or negative.
std::optional<std::vector<int64_t>> positive_dims(std::span<const int64_t> dims);
// Absent when an extent is negative.
std::optional<std::vector<shape_inference::DimExpr>> constant_dim_exprs(std::span<const int64_t> dims);
std::vector<ir::Dim> static_dim_list(std::span<const int64_t> dims);
std::vector<std::vector<ir::Dim>> static_shape_list(std::span<const std::vector<int64_t>> shapes);
// (extent, stride) of every position whose extent is not 1, over the
// shorter of the two lists.
std::vector<std::pair<uint64_t, int64_t>> non_unit_extent_strides(std::span<const uint64_t> extents,
                                                                  std::span<const int64_t> strides);

// One code per slot; an absent slot is Undefined.
std::vector<ir::DataType> input_element_types(const ir::Graph& graph, const ir::GraphView& view,
                                              std::span<const std::optional<uint32_t>> slots);
std::vector<std::pair<Extents, ir::DataType>> tensor_dims_and_types(std::span<const Tensor* const> tensors);

// Live Float32 values in slot order, and Float32 initializers.
std::vector<ir::ValueId> float32_value_ids(const ir::Graph& graph);
std::vector<std::pair<ir::ValueId, ir::InitializerData>> float32_initializers(const ir::Graph& graph);

// "<absent>" for an absent input, "<unnamed>" for a value without a name.
std::vector<std::string_view> input_value_names(const ir::Graph& graph,
                                                std::span<const std::optional<ir::ValueId>> inputs);
std::vector<std::string_view> output_value_names(const ir::Graph& graph, std::span<const ir::ValueId> outputs);

// The cached variants of one node with their creation numbers (0 where the
// sequence table has none), in the entry table's order.
template <class EntryTable, class SequenceTable>
std::vector<std::pair<uint64_t, KernelCacheKey>> node_kernel_variants(const EntryTable& entries,
                                                                      const SequenceTable& sequence,
                                                                      ir::NodeId node) {
  std::vector<std::pair<uint64_t, KernelCacheKey>> out;
  for (const auto& [key, _] : entries) {
    if (key.node != node) continue;
    auto it = sequence.find(key);
    out.emplace_back(it == sequence.end() ? 0 : it->second, key);
  }
  return out;
}

}  // namespace dovra::session
