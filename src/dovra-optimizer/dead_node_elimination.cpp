#include "dovra-optimizer/dead_node_elimination.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ir/captured_names.hpp"

namespace dovra::optimizer {
namespace {

using ir::NodeId;
using ir::ValueId;

// Outer values by name, built only when a live node holds a body.
class NamedValues {
 public:
  explicit NamedValues(const ir::Graph& g) : graph_(g) {}

  // Every live value of the graph called `name` (names are unique in a
  // well-formed graph; all are kept if not).
  const std::vector<ValueId>& find(const std::string& name) {
    if (!built_) {
      graph_.values.for_each([&](const ir::Value& v) {
        if (v.name) index_[*v.name].push_back(v.id);
      });
      built_ = true;
    }
    auto it = index_.find(name);
    return it == index_.end() ? none_ : it->second;
  }

 private:
  const ir::Graph& graph_;
  bool built_ = false;
  std::unordered_map<std::string, std::vector<ValueId>> index_;
  const std::vector<ValueId> none_;
};

// Pushes the outer values that the bodies of `n` read by name.
void push_captured(const ir::Graph& g, NodeId n, NamedValues& named, std::vector<ValueId>& stack) {
  for (auto it = g.subgraphs.lower_bound({n, std::string()}); it != g.subgraphs.end() && it->first.first == n; ++it)
    for (const std::string& name : ir::captured_names(it->second))
      for (ValueId v : named.find(name)) stack.push_back(v);
}

std::unordered_set<NodeId> live_nodes(const ir::Graph& g) {
  std::vector<ValueId> stack(g.outputs.begin(), g.outputs.end());
  std::unordered_set<ValueId> visited;
  std::unordered_set<NodeId> live;
  NamedValues named(g);
  while (!stack.empty()) {
    const ValueId v = stack.back();
    stack.pop_back();
    if (!visited.insert(v).second) continue;
    const ir::Value* value = g.try_value(v);
    if (!value || !value->producer) continue;
    const NodeId n = *value->producer;
    if (!live.insert(n).second) continue;
    for (const std::optional<ValueId>& in : g.node(n).inputs)
      if (in) stack.push_back(*in);
    push_captured(g, n, named, stack);
  }
  return live;
}

}  // namespace

PassResult<> DeadNodeElimination::run(ir::Graph& graph, const ByteSourceRef&) const {
  const std::unordered_set<NodeId> live = live_nodes(graph);
  std::vector<NodeId> dead;
  for (NodeId id : graph.nodes.ids())
    if (!live.contains(id)) dead.push_back(id);
  for (NodeId id : dead) {
    graph.remove_node(id);
    // A removed node's bodies go with it: its id may be reused by a node
    // that a later pass adds, which must not inherit them.
    auto first = graph.subgraphs.lower_bound({id, std::string()});
    auto last = first;
    while (last != graph.subgraphs.end() && last->first.first == id) ++last;
    graph.subgraphs.erase(first, last);
  }
  return support::ok;
}

}  // namespace dovra::optimizer
