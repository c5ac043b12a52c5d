#include "dovra-memory/view_roots.hpp"

#include <vector>

namespace dovra::memory {
namespace {

// Walks from `start` along the sources, stopping at a value that is not a
// view, at a view already resolved, or at the first view met twice (a
// cycle). Every view passed gets its root: one behind a resolved view or a
// plain value shares that root; on a cycle each member is its own root (the
// walk from it meets itself first) and the views leading in get the member
// where they enter it.
void resolve_from(const ViewSources& views, ir::ValueId start,
                  std::unordered_map<ir::ValueId, ir::ValueId>& roots) {
  std::vector<ir::ValueId> path;
  std::unordered_map<ir::ValueId, size_t> on_path;
  ir::ValueId current = start;
  ir::ValueId root = start;
  for (;;) {
    auto source = views.find(current);
    if (source == views.end()) {
      root = current;
      break;
    }
    if (auto known = roots.find(current); known != roots.end()) {
      root = known->second;
      break;
    }
    if (auto seen = on_path.find(current); seen != on_path.end()) {
      for (size_t i = seen->second; i < path.size(); ++i) roots.emplace(path[i], path[i]);
      path.resize(seen->second);
      root = current;
      break;
    }
    on_path.emplace(current, path.size());
    path.push_back(current);
    current = source->second;
  }
  for (ir::ValueId view : path) roots.emplace(view, root);
}

}  // namespace

ViewRoots::ViewRoots(const ViewSources& views) {
  roots_.reserve(views.size());
  for (const auto& [view, source] : views)
    if (!roots_.contains(view)) resolve_from(views, view, roots_);
}

}  // namespace dovra::memory
