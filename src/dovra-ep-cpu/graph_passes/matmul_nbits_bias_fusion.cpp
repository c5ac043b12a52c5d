// Add(MatMulNBits(x), b) -> MatMulNBits(x, ..., bias = b). The MatMulNBits
// node takes over the Add's output value, so the Add's readers and a graph
// output it produced keep their value, name and position.
#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-ep-cpu/graph_passes/rewrite_helpers.hpp"

namespace dovra::ep_cpu::graph_passes {
namespace {

constexpr size_t kBiasSlot = 5;

bool is_nbits_matmul(const ir::Node& n) {
  return n.op_type == "Add" && is_default_domain(n.domain) && n.inputs.size() == 2 && n.outputs.size() == 1;
}

// The MatMulNBits producing `m` when `b` can become its bias.
const ir::Node* biasable_producer(const Graph& g, NodeId add, ValueId m, ValueId b) {
  const ir::Node* p = sole_output_producer(g, m);
  if (!p || p->op_type != "MatMulNBits" || p->domain != "com.microsoft") return nullptr;
  if (p->inputs.size() > kBiasSlot && p->inputs[kBiasSlot]) return nullptr;
  if (is_graph_output(g, m) || !used_only_by(g, m, add)) return nullptr;
  const ir::Value& mv = g.value(m);
  if (mv.shape.empty()) return nullptr;
  std::optional<uint64_t> n = static_dim(mv.shape.back());
  if (!n) return nullptr;
  const ir::Value& bv = g.value(b);
  if (bv.dtype != DataType::Float32 && bv.dtype != DataType::Float16 && bv.dtype != DataType::BFloat16)
    return nullptr;
  // The kernel adds the bias in the output's type.
  if (bv.dtype != mv.dtype) return nullptr;
  if (bv.shape.size() != 1 || static_dim(bv.shape[0]) != n) return nullptr;
  return p;
}

}  // namespace

PassResult<> CpuMatMulNBitsBiasFusion::run(Graph& graph, const ByteSourceRef&) const {
  bool changed = false;
  for (NodeId id : candidates(graph, is_nbits_matmul)) {
    const ir::Node* a = graph.try_node(id);
    if (!a || !a->inputs[0] || !a->inputs[1] || *a->inputs[0] == *a->inputs[1]) continue;
    ValueId m = *a->inputs[0], b = *a->inputs[1];
    const ir::Node* p = biasable_producer(graph, id, m, b);
    if (!p) {
      std::swap(m, b);
      p = biasable_producer(graph, id, m, b);
    }
    if (!p) continue;
    const ValueId y = a->outputs[0];
    ir::Node fused = *p;
    if (fused.inputs.size() <= kBiasSlot) fused.inputs.resize(kBiasSlot + 1);
    fused.inputs[kBiasSlot] = b;
    fused.outputs = {y};
    const NodeId pid = p->id;
    // The fused node produces y first, so removing the Add leaves y in place.
    graph.replace_node(pid, std::move(fused));
    graph.remove_node(id);
    graph.prune_value(m);
    changed = true;
  }
  return finish_run(*this, graph, changed);
}

}  // namespace dovra::ep_cpu::graph_passes
