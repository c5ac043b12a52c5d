// The per-operator folding rules shared by the evaluator files.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::optimizer {

// The extents of a recorded shape when every one is static and the rank is
// within the Shape limit; none otherwise.
std::optional<std::vector<uint64_t>> static_extents(const std::vector<ir::Dim>& shape);

std::optional<ir::TensorData> fold_concat(const ir::Graph& graph, const ir::Node& node);
std::optional<ir::TensorData> fold_reshape(const ir::Graph& graph, const ir::Node& node);
std::optional<ir::TensorData> fold_transpose(const ir::Graph& graph, const ir::Node& node);

}  // namespace dovra::optimizer
