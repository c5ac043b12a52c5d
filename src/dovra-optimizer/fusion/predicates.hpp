// Tests shared by every fusion matcher: operator identity, consumer lookup,
// scalar constants and the closure rules that keep a match's intermediate
// values private to it.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::optimizer {

using NodeSet = std::unordered_set<ir::NodeId>;

// The node is `op` of the default domain (empty or "ai.onnx").
bool is_default_domain_op(const ir::Node& node, std::string_view op);

// The first consumer of `value`, in ascending id order, that is `op` of the
// default domain.
std::optional<ir::NodeId> first_consumer_with_op(const ir::Graph& g, ir::ValueId value, std::string_view op);

// An inline one-element Float32 initializer, read as little-endian.
std::optional<float> scalar_f32_constant(const ir::Graph& g, ir::ValueId value);

// Some node of `nodes` other than `final_node` has an output that is a
// graph output or is read outside `matched`.
bool escapes_match(const ir::Graph& g, const std::vector<ir::NodeId>& nodes, ir::NodeId final_node,
                   const NodeSet& matched);

// The value is a graph output or has a consumer outside `matched`.
bool has_outside_use(const ir::Graph& g, ir::ValueId value, const NodeSet& matched);

// The distinct present inputs of `nodes`, in node and slot order, leaving
// out values the nodes produce themselves.
std::vector<ir::ValueId> external_inputs(const ir::Graph& g, const std::vector<ir::NodeId>& nodes);

// Slot helpers: the input at `slot` when present; the node's first output.
std::optional<ir::ValueId> input_at(const ir::Node& n, size_t slot);
std::optional<ir::ValueId> first_output(const ir::Node& n);
// The first present input, in slot order, other than `not_this`.
std::optional<ir::ValueId> other_input(const ir::Node& n, ir::ValueId not_this);
bool has_input(const ir::Node& n, ir::ValueId v);
// The value's producer, when the value is live and has one.
const ir::Node* producer_of(const ir::Graph& g, ir::ValueId v);

}  // namespace dovra::optimizer
