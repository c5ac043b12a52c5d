#include "dovra-session/executor/state/unsupported_op.hpp"

#include "dovra-session/executor/state/kernel_cache.hpp"

namespace dovra::session {

SessionError unsupported_op_error(const ir::Node& node, ir::NodeId id, uint64_t resolved_opset, std::string reason,
                                  std::string execution_providers) {
  ResolvedOpset opset = resolved_opset == kUndeclaredOpset ? ResolvedOpset{ResolvedOpset::Undeclared{}}
                                                           : ResolvedOpset::known(resolved_opset);
  return SessionError{SessionError::UnsupportedOp{node.op_type, std::string(display_domain(node.domain)),
                                                  node_label(id, node), std::move(opset), std::move(reason),
                                                  std::move(execution_providers)}};
}

}  // namespace dovra::session
