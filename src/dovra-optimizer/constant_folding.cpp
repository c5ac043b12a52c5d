#include "dovra-optimizer/constant_folding.hpp"

#include <array>
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-optimizer/fold_evaluators.hpp"
#include "dovra-optimizer/fold_rules.hpp"

namespace dovra::optimizer {
namespace {

using ir::NodeId;
using ir::ValueId;

constexpr std::array<std::string_view, 8> kFoldableOps{"Add",     "Sub",      "Mul",      "Shape",
                                                       "Concat",  "Reshape",  "Constant", "Transpose"};

bool is_candidate(const ir::Node& n) {
  if (!n.domain.empty() && n.domain != "ai.onnx") return false;
  if (n.outputs.size() != 1) return false;
  for (std::string_view op : kFoldableOps)
    if (n.op_type == op) return true;
  return false;
}

bool present(const ir::Node& n, size_t slot) { return slot < n.inputs.size() && n.inputs[slot].has_value(); }

// The inputs a candidate waits for, or none when it drops out of this run.
// `counted_even_if_constant` is set for a Shape whose input's dims are not
// yet all static: it waits for that input to be folded, constant or not.
std::optional<std::vector<ValueId>> counted_inputs(const ir::Graph& g, const ir::Node& n,
                                                   bool& counted_even_if_constant) {
  const std::string& op = n.op_type;
  if (op == "Add" || op == "Sub" || op == "Mul") {
    if (n.inputs.size() != 2 || !present(n, 0) || !present(n, 1)) return std::nullopt;
    return std::vector<ValueId>{*n.inputs[0], *n.inputs[1]};
  }
  if (op == "Transpose") {
    if (!present(n, 0)) return std::nullopt;
    return std::vector<ValueId>{*n.inputs[0]};
  }
  if (op == "Shape") {
    if (!present(n, 0)) return std::nullopt;
    const ir::Value* input = g.try_value(*n.inputs[0]);
    if (!input) return std::nullopt;
    if (static_extents(input->shape)) return std::vector<ValueId>{};
    counted_even_if_constant = true;
    return std::vector<ValueId>{*n.inputs[0]};
  }
  if (op == "Concat") {
    if (n.inputs.empty()) return std::nullopt;
    std::vector<ValueId> all;
    for (const std::optional<ValueId>& in : n.inputs) {
      if (!in) return std::nullopt;
      all.push_back(*in);
    }
    return all;
  }
  if (op == "Reshape") {
    const ir::AttributeValue* allowzero = n.attribute("allowzero");
    if (allowzero && allowzero->as_int() && *allowzero->as_int() == 1) return std::nullopt;
    if (n.inputs.size() < 2 || !present(n, 0) || !present(n, 1)) return std::nullopt;
    return std::vector<ValueId>{*n.inputs[0], *n.inputs[1]};
  }
  return std::vector<ValueId>{};  // Constant
}

using MinHeap = std::priority_queue<NodeId, std::vector<NodeId>, std::greater<>>;

// The bookkeeping of one run: pending counts, who waits for which value, and
// the two sweeps (ids above the node just folded join the current one).
struct FoldState {
  std::unordered_map<NodeId, size_t> pending_inputs;
  std::unordered_map<ValueId, std::vector<NodeId>> waiting;
  MinHeap current_sweep;
  MinHeap next_sweep;

  void register_candidates(const ir::Graph& g) {
    std::vector<NodeId> candidates;
    g.nodes.for_each([&](const ir::Node& n) {
      if (is_candidate(n)) candidates.push_back(n.id);
    });
    pending_inputs.reserve(candidates.size());
    waiting.reserve(candidates.size());
    for (NodeId id : candidates) {
      bool counted_even_if_constant = false;
      std::optional<std::vector<ValueId>> counted = counted_inputs(g, g.node(id), counted_even_if_constant);
      if (!counted) continue;
      size_t pending = 0;
      for (ValueId v : *counted) {
        if (!counted_even_if_constant && inline_initializer(g, v)) continue;
        waiting[v].push_back(id);
        ++pending;
      }
      pending_inputs.emplace(id, pending);
      if (pending == 0) current_sweep.push(id);
    }
  }

  void wake_waiters(ValueId out, NodeId folded) {
    auto it = waiting.find(out);
    if (it == waiting.end()) return;
    std::vector<NodeId> waiters = std::move(it->second);
    waiting.erase(it);
    for (NodeId m : waiters) {
      auto p = pending_inputs.find(m);
      if (p == pending_inputs.end() || --p->second != 0) continue;
      (m > folded ? current_sweep : next_sweep).push(m);
    }
  }
};

// Only a result someone reads is committed: a graph output, or a value with
// at least one consumer.
bool is_read(const ir::Graph& g, const std::unordered_set<ValueId>& outputs, ValueId out) {
  if (outputs.contains(out)) return true;
  return g.try_value(out) && g.value_has_consumers(out);
}

void commit(ir::Graph& g, NodeId n, ValueId out, ir::TensorData result) {
  g.remove_node(n);
  if (!g.try_value(out)) return;
  ir::Value& v = g.value_mut(out);
  v.dtype = result.dtype;
  v.shape.clear();
  for (uint64_t extent : result.dims) v.shape.push_back(ir::Dim::fixed(extent));
  g.set_initializer(out, ir::InitializerData{std::move(result)});
}

}  // namespace

PassResult<> ConstantFolding::run(ir::Graph& graph, const ByteSourceRef&) const {
  FoldState state;
  state.register_candidates(graph);
  const std::unordered_set<ValueId> outputs(graph.outputs.begin(), graph.outputs.end());
  for (;;) {
    if (state.current_sweep.empty()) std::swap(state.current_sweep, state.next_sweep);
    if (state.current_sweep.empty()) return support::ok;
    const NodeId n = state.current_sweep.top();
    state.current_sweep.pop();
    if (state.pending_inputs.erase(n) == 0 || !graph.try_node(n)) continue;
    std::optional<ir::TensorData> result = fold_node(graph, graph.node(n));
    if (!result) continue;
    const ValueId out = graph.node(n).outputs[0];
    if (!is_read(graph, outputs, out)) continue;
    commit(graph, n, out, std::move(*result));
    state.wake_waiters(out, n);
  }
}

}  // namespace dovra::optimizer
