// Mul(x, Sigmoid(x)) -> Swish(x). The Swish node takes the Mul's id and
// output, so readers and graph outputs never move.
#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-ep-cpu/graph_passes/rewrite_helpers.hpp"

namespace dovra::ep_cpu::graph_passes {
namespace {

// Swish carries the version that introduced it whatever the model imports.
constexpr int64_t kSwishVersion = 24;

bool is_sigmoid(const ir::Node& n) { return node_is(n, "Sigmoid", "", 1, 1); }

// The Mul fed by Sigmoid `s` as x * sigmoid(x), if the pattern holds.
std::optional<NodeId> silu_mul(const Graph& g, const ir::Node& s) {
  if (!s.inputs[0]) return std::nullopt;
  const ValueId x = *s.inputs[0];
  const ValueId y = s.outputs[0];
  if (is_graph_output(g, y)) return std::nullopt;
  std::optional<NodeId> m = sole_consumer(g, y);
  if (!m) return std::nullopt;
  const ir::Node& mul = g.node(*m);
  if (!node_is(mul, "Mul", "", 2, 1) || !mul.inputs[0] || !mul.inputs[1]) return std::nullopt;
  const ValueId a = *mul.inputs[0], b = *mul.inputs[1];
  if (!((a == x && b == y) || (a == y && b == x))) return std::nullopt;
  return m;
}

}  // namespace

PassResult<> CpuSiluFusion::run(Graph& graph, const ByteSourceRef&) const {
  bool changed = false;
  for (NodeId id : candidates(graph, is_sigmoid)) {
    const ir::Node* s = graph.try_node(id);
    if (!s) continue;
    std::optional<NodeId> m = silu_mul(graph, *s);
    if (!m) continue;
    const ValueId x = *s->inputs[0];
    ir::Node swish = graph.node(*m);
    swish.op_type = "Swish";
    swish.version = kSwishVersion;
    swish.domain.clear();
    swish.inputs = {x};
    swish.attributes.clear();
    graph.replace_node(*m, std::move(swish));
    graph.remove_node(id);
    changed = true;
  }
  return finish_run(*this, graph, changed);
}

}  // namespace dovra::ep_cpu::graph_passes
