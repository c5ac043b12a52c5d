// The storage owner of every view, resolved once per graph.
//
// Executors build views of views (a Reshape of a Transpose of a slice), and
// liveness asks for a root on every read, so chains are walked once and the
// answer kept; the result is the same as `resolve_view_root` for each value.
#pragma once

#include <unordered_map>

#include "dovra-ir/ids.hpp"
#include "dovra-memory/liveness.hpp"

namespace dovra::memory {

class ViewRoots {
 public:
  // Resolves every key of `views`; linear in the number of views.
  explicit ViewRoots(const ViewSources& views);
  // The root of `value`; a value that is not a view is its own root.
  ir::ValueId root(ir::ValueId value) const {
    auto it = roots_.find(value);
    return it == roots_.end() ? value : it->second;
  }

 private:
  std::unordered_map<ir::ValueId, ir::ValueId> roots_;
};

}  // namespace dovra::memory
