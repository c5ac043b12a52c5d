#include "dovra-session/executor/build/build_checks.hpp"

#include <fmt/format.h>

#include "dovra-session/executor/plan/node_facts.hpp"
#include "dovra-session/executor/plan/node_kinds.hpp"
#include "dovra-session/executor/state/kernel_cache.hpp"
#include "dovra-session/executor/state/unsupported_op.hpp"

namespace dovra::session {

namespace {

SessionError if_error(std::string message) {
  return SessionError{SessionError::ControlFlow{"If", std::move(message)}};
}

const ir::Graph* branch(const ir::Graph& g, ir::NodeId node, const char* attr) {
  auto it = g.subgraphs.find({node, attr});
  return it == g.subgraphs.end() ? nullptr : &it->second;
}

}  // namespace

SessionResult<void> check_if_branch_outputs(const ir::Graph& graph, const ir::Node& node) {
  const ir::Graph* then_g = branch(graph, node.id, "then_branch");
  const ir::Graph* else_g = branch(graph, node.id, "else_branch");
  // Missing branches are reported by the loader and the If driver.
  if (then_g == nullptr || else_g == nullptr) return support::ok;
  size_t then_n = then_g->outputs.size(), else_n = else_g->outputs.size();
  if (then_n != else_n)
    return support::err(if_error(fmt::format(
        "branches declare different output counts: then_branch has {}, else_branch has {}", then_n, else_n)));
  if (node.outputs.size() != then_n)
    return support::err(if_error(fmt::format("node declares {} output(s), but each branch declares {}",
                                             node.outputs.size(), then_n)));
  for (size_t i = 0; i < then_n; ++i) {
    ir::ValueId t = then_g->outputs[i], e = else_g->outputs[i];
    if (!then_g->has_declared_dtype(t) || !else_g->has_declared_dtype(e)) continue;
    ir::DataType tt = then_g->value(t).dtype, et = else_g->value(e).dtype;
    if (tt != et)
      return support::err(if_error(
          fmt::format("branches declare different dtypes for output {}: then_branch is {}, else_branch is {}", i,
                      ir::data_type_name(tt), ir::data_type_name(et))));
  }
  return support::ok;
}

SessionResult<void> check_if_branches(const ir::Graph& graph) {
  for (const auto& slot : graph.nodes.slots()) {
    if (!slot || slot->op_type != "If" || !(slot->domain.empty() || slot->domain == "ai.onnx")) continue;
    DOVRA_TRY(check_if_branch_outputs(graph, *slot));
  }
  for (const auto& [_, body] : graph.subgraphs) DOVRA_TRY(check_if_branches(body));
  return support::ok;
}

SessionResult<void> check_static_compilability(const ir::Graph& graph,
                                               const ep::ExecutionProvider& provider) {
  if (provider.device().device_type.kind == ir::DeviceType::Kind::Cuda) return support::ok;
  for (const auto& slot : graph.nodes.slots()) {
    if (!slot) continue;
    const ir::Node& node = *slot;
    if (is_epcontext(node) || is_control_flow_op(node.op_type, node.domain) ||
        is_sequence_op(node.op_type, node.domain))
      continue;
    auto shapes = input_declared_shapes(graph, node.inputs);
    bool symbolic = false;
    for (const auto& s : shapes)
      for (const ir::Dim& d : s) symbolic |= d.is_symbolic();
    if (symbolic) continue;
    std::vector<ir::DataType> types;
    for (const auto& in : node.inputs) types.push_back(in ? graph.value(*in).dtype : ir::DataType::Undefined);
    auto opset = graph.effective_opset(node);
    DOVRA_ASSERT(opset.has_value(), "node without an opset import reached the executor build");
    auto layouts = input_layouts(graph, node.inputs);
    ep::CompileOutcome outcome = provider.compile_kernel(node, *opset, shapes, types, layouts);
    if (!outcome)
      return support::err(unsupported_op_error(node, node.id, *opset, outcome.error(), std::string(provider.name())));
  }
  return support::ok;
}

}  // namespace dovra::session
