// The consumers of a value: (node, input slot) pairs, each at most once.
//
// Kept as a sorted array, so walks over consumers visit them in the same
// order on every run: ascending by node id, then slot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dovra-ir/ids.hpp"

namespace dovra::ir {

struct ConsumerPair {
  NodeId node;
  uint32_t slot = 0;
  friend constexpr auto operator<=>(const ConsumerPair&, const ConsumerPair&) = default;
};

class ConsumerSet {
 public:
  // True when the pair was not there yet.
  bool insert(ConsumerPair p) {
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), p);
    if (it != pairs_.end() && *it == p) return false;
    pairs_.insert(it, p);
    return true;
  }
  // True when the pair was there.
  bool erase(ConsumerPair p) {
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), p);
    if (it == pairs_.end() || !(*it == p)) return false;
    pairs_.erase(it);
    return true;
  }
  bool contains(ConsumerPair p) const { return std::binary_search(pairs_.begin(), pairs_.end(), p); }
  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }
  void clear() { pairs_.clear(); }
  auto begin() const { return pairs_.begin(); }
  auto end() const { return pairs_.end(); }
  // The pairs in ascending order.
  const std::vector<ConsumerPair>& sorted() const { return pairs_; }

 private:
  std::vector<ConsumerPair> pairs_;
};

// The pairs, ascending by node id and then slot.
std::vector<ConsumerPair> sorted_ids_from_set(const ConsumerSet& set);
// The consuming nodes, ascending, each once.
std::vector<NodeId> sorted_consumer_nodes(const ConsumerSet& set);

// "(NodeId(3), 0)" and "[(NodeId(3), 0), (NodeId(7), 1)]".
void debug_write(std::string& out, const ConsumerPair& p);
void debug_write(std::string& out, const ConsumerSet& s);

}  // namespace dovra::ir
