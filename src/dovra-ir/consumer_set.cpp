#include "dovra-ir/consumer_set.hpp"

#include "dovra-support/text.hpp"

namespace dovra::ir {

std::vector<ConsumerPair> sorted_ids_from_set(const ConsumerSet& set) { return set.sorted(); }

std::vector<NodeId> sorted_consumer_nodes(const ConsumerSet& set) {
  std::vector<NodeId> nodes;
  nodes.reserve(set.size());
  for (const ConsumerPair& p : set)
    if (nodes.empty() || nodes.back() != p.node) nodes.push_back(p.node);
  return nodes;
}

void debug_write(std::string& out, const ConsumerPair& p) {
  out += '(';
  debug_write(out, p.node);
  out += ", ";
  support::debug_write(out, p.slot);
  out += ')';
}

void debug_write(std::string& out, const ConsumerSet& s) {
  out += '[';
  bool first = true;
  for (const ConsumerPair& p : s) {
    if (!first) out += ", ";
    first = false;
    debug_write(out, p);
  }
  out += ']';
}

}  // namespace dovra::ir
