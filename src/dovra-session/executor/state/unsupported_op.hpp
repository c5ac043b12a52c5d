// The one way an unsupported node is reported, so the executor build, the
// kernel cache and the partitioning name the node, its operator and its
// opset alike.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "dovra-ir/graph.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// The opset version a caller passes when the node's domain has no import.
inline constexpr uint64_t kUndeclaredOpset = std::numeric_limits<uint64_t>::max();

// `UnsupportedOp` for `node`: the empty domain reads "ai.onnx", an unnamed
// node is "<unnamed node #id>", and `kUndeclaredOpset` becomes an
// undeclared opset rather than a version number.
SessionError unsupported_op_error(const ir::Node& node, ir::NodeId id, uint64_t resolved_opset, std::string reason,
                                  std::string execution_providers);

}  // namespace dovra::session
