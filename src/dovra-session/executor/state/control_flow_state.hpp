// What an executor keeps for its If, Loop and Scan nodes: the child
// executors that run their bodies, the If branch memo and the totals of
// child builds and runs. (Children carry their parent's step-wise release
// switch, `ExecutorSwitches::early_release`.)
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dovra-ir/ids.hpp"
#include "dovra-session/executor/state/value_map.hpp"

namespace dovra::session {

// Defined with the child executors (executor/run/child_executors.hpp): it
// holds executors itself, so the executor names it only through this handle.
struct ChildExecutorCache;
struct ChildExecutorCacheDeleter {
  void operator()(ChildExecutorCache* cache) const;
};

// The branch an If node last took, while what it stored may stand for the
// next execution. Its outputs' buffers are remembered so that a buffer
// handed away or replaced since is noticed.
struct IfMemoEntry {
  bool then_branch = false;
  std::vector<ir::ValueId> outputs;
};

struct ControlFlowState {
  std::unique_ptr<ChildExecutorCache, ChildExecutorCacheDeleter> children;
  std::unordered_map<ir::NodeId, IfMemoEntry> if_memo;
  // The memoised node of every output an If memo entry covers.
  ValueMap<ir::NodeId> memo_outputs;
  uint64_t child_builds_total = 0;
  uint64_t child_runs_total = 0;
};

// Forgets the memo of the If node that stored `value`, if any: its buffer
// has been handed away, donated or replaced, so the node must run again.
inline void forget_if_memo(ControlFlowState& state, ir::ValueId value) {
  const ir::NodeId* owner = state.memo_outputs.get(value);
  if (owner == nullptr) return;
  auto it = state.if_memo.find(*owner);
  if (it != state.if_memo.end()) {
    for (ir::ValueId out : it->second.outputs) state.memo_outputs.erase(out);
    state.if_memo.erase(it);
  }
  state.memo_outputs.erase(value);
}

}  // namespace dovra::session
