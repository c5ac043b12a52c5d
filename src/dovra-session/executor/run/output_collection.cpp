#include "dovra-session/executor/run/output_collection.hpp"

#include <fmt/format.h>

namespace dovra::session {

SessionResult<std::vector<Tensor>> collect_control_flow_outputs(std::vector<RuntimeValue> slots,
                                                                std::string_view subgraph) {
  std::vector<Tensor> out;
  out.reserve(slots.size());
  for (RuntimeValue& slot : slots) {
    if (auto* t = std::get_if<Tensor>(&slot.v)) {
      out.push_back(std::move(*t));
    } else if (slot.sequence() != nullptr) {
      return support::err(SessionError{SessionError::SequenceOp{
          "<control-flow output>",
          fmt::format("subgraph '{}' produced a Sequence output where this control-flow path requires a tensor",
                      subgraph)}});
    } else {
      return support::err(
          SessionError::internal(fmt::format("subgraph '{}' unexpectedly suppressed an output", subgraph)));
    }
  }
  return out;
}

SessionResult<std::vector<RuntimeValue>> collect_graph_outputs(std::vector<RuntimeValue> slots) {
  for (const RuntimeValue& slot : slots)
    if (slot.is_empty())
      return support::err(SessionError::internal("ordinary run unexpectedly suppressed a bound graph output"));
  return slots;
}

SessionResult<std::vector<std::optional<Tensor>>> collect_unbound_outputs(std::vector<RuntimeValue> slots) {
  std::vector<std::optional<Tensor>> out;
  out.reserve(slots.size());
  for (RuntimeValue& slot : slots) {
    if (auto* t = std::get_if<Tensor>(&slot.v)) {
      out.emplace_back(std::move(*t));
    } else if (slot.sequence() != nullptr) {
      return support::err(SessionError{SessionError::SequenceOp{
          "<graph output>",
          "run_with_device_bindings cannot return an unbound Sequence graph output; use run_outputs without tensor "
          "device bindings"}});
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace dovra::session
