#include "dovra-session/executor/state/residency_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace dovra::session {

namespace {

WeightPlacement rejected(std::string reason) { return {WeightPlacement::Rejected{std::move(reason)}}; }

}  // namespace

WeightPlacement validate_placement(const ExpertSplitOutcome& regions, WeightPlacement proposal) {
  auto* per_expert = std::get_if<WeightPlacement::PerExpert>(&proposal.v);
  if (per_expert == nullptr) return proposal;
  if (!regions.pageable()) return rejected("policy proposed per-expert placement over a nonpageable catalog");
  const loader::ExpertCatalog& catalog = *regions.catalog();
  const uint64_t experts = catalog.layout.experts;
  const uint64_t ranged = catalog.regions.size();
  std::unordered_set<uint64_t> seen;
  for (uint64_t x : per_expert->experts) {
    if (x >= experts) return rejected(fmt::format("expert index {} out of range for a {}-expert bank", x, experts));
    if (!seen.insert(x).second) return rejected(fmt::format("expert index {} appears more than once in one plan entry", x));
    if (x >= ranged) return rejected(fmt::format("expert {} has no validated byte range in its catalog", x));
  }
  std::sort(per_expert->experts.begin(), per_expert->experts.end());
  return proposal;
}

uint64_t ResidencyPlan::resident() const {
  return static_cast<uint64_t>(std::count_if(placements.begin(), placements.end(), [](const auto& e) {
    return std::holds_alternative<WeightPlacement::WholeBankResident>(e.second.v);
  }));
}

uint64_t ResidencyPlan::degraded() const {
  return static_cast<uint64_t>(std::count_if(placements.begin(), placements.end(), [](const auto& e) {
    return std::holds_alternative<WeightPlacement::Rejected>(e.second.v);
  }));
}

ResidencyPlan build_residency_plan(const ExpertRegionTable& regions, const PlaceableKinds& kinds,
                                   const WeightPlacementPolicy& policy, std::optional<uint64_t> device_budget) {
  ResidencyPlan plan;
  plan.total = regions.size();
  if (!kinds.empty()) {
    for (const auto& [value, outcome] : regions) {
      auto kind = kinds.find(value);
      if (kind == kinds.end()) continue;
      WeightPlacement proposal = policy.place(PlacementRequest{device_budget, outcome, value, kind->second});
      plan.placements.insert_or_assign(value, validate_placement(outcome, std::move(proposal)));
    }
  }
  plan.policy = std::string(policy.name());
  return plan;
}

ResidencyPlan plan_residency(const ir::Graph& graph, const ExpertRegionTable& candidates) {
  PlaceableKinds kinds;
  // Only candidates can be placed, and a graph without any has nothing to
  // scan for.
  if (!candidates.empty())
    for (const PlaceableWeight& w : collect_placeable_weights(graph)) kinds.emplace(w.value, w.kind);
  return build_residency_plan(candidates, kinds, WholeBankResidentPolicy{}, std::nullopt);
}

std::vector<WeightPlacementEntry> collect_weight_placements(const ir::Graph& graph, const LazyWeightHandles& lazy,
                                                            const ResidencyPlan& plan) {
  std::vector<WeightPlacementEntry> out;
  for (const PlaceableWeight& w : collect_placeable_weights(graph)) {
    WeightPlacementEntry entry{w, lazy.handles.contains(w.value), std::nullopt};
    if (auto it = plan.placements.find(w.value); it != plan.placements.end()) entry.placement = it->second;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace dovra::session
