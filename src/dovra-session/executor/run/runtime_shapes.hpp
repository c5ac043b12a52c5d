// Concrete output shapes of a node at run time, from its inputs' concrete
// shapes and, for small host inputs, their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ir/errors.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-support/result.hpp"

namespace dovra::session {

using ConcreteShapes = std::vector<std::vector<uint64_t>>;

// One output shape per node output, or none while the inputs do not settle
// them (missing values, a handler error, a dim that stays symbolic). The
// value lists may be shorter than the inputs; a missing entry is unknown.
std::optional<ConcreteShapes> resolve_runtime_output_shapes(
    const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes,
    std::span<const ir::DataType> input_types,
    std::span<const std::optional<std::vector<int64_t>>> int_values,
    std::span<const std::optional<std::vector<double>>> float_values, uint64_t opset);

// The element type of each output as the node's handler infers it over the
// concrete inputs; Undefined where it cannot tell.
std::vector<ir::DataType> infer_runtime_output_types(const ir::Node& node,
                                                     std::span<const std::vector<uint64_t>> input_shapes,
                                                     std::span<const ir::DataType> input_types,
                                                     std::span<const std::optional<std::vector<int64_t>>> int_values,
                                                     uint64_t opset);

// How many leading inputs of the node broadcast to give its output shape,
// as the shape-inference registry marks its operator: 0 for a node that is
// not elementwise, SIZE_MAX for all of its inputs.
size_t broadcast_arity(const ir::Node& node);

// The broadcast output shape of an elementwise node of the default domain;
// none for any other node.
using BroadcastOutcome = support::Result<std::vector<uint64_t>, ir::IrError>;
std::optional<BroadcastOutcome> runtime_broadcast_shape(const ir::Node& node,
                                                        std::span<const std::vector<uint64_t>> input_shapes);
// The same for a node whose arity is known; none for arity 0, or when the
// node has fewer inputs than the arity.
std::optional<BroadcastOutcome> broadcast_shape(size_t arity, std::span<const std::vector<uint64_t>> input_shapes);

}  // namespace dovra::session
