// Where the experts of each mixture-of-experts weight live: a placement
// policy proposes, the weight's expert split checks the proposal, and the
// executor keeps the result for its runs. The placement list the provider's
// artifacts may ask for is gathered from the same facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-session/executor/state/lazy_weights.hpp"

namespace dovra::session {

// A weight's placement: resident as a whole, loaded expert by expert (the
// listed experts, ascending once checked), or a proposal that was refused.
struct WeightPlacement {
  struct WholeBankResident {
    friend bool operator==(const WholeBankResident&, const WholeBankResident&) = default;
  };
  struct PerExpert {
    std::vector<uint64_t> experts;
    friend bool operator==(const PerExpert&, const PerExpert&) = default;
  };
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<WholeBankResident, PerExpert, Rejected> v;
  friend bool operator==(const WeightPlacement&, const WeightPlacement&) = default;
};

struct PlacementRequest {
  std::optional<uint64_t> device_budget;
  const ExpertSplitOutcome& regions;
  ir::ValueId value;
  WeightConsumerKind kind = WeightConsumerKind::MatMul;
};

class WeightPlacementPolicy {
 public:
  virtual ~WeightPlacementPolicy() = default;
  virtual std::string_view name() const = 0;
  virtual WeightPlacement place(const PlacementRequest& request) const = 0;
};

// Keeps every bank resident whole; never pages experts.
class WholeBankResidentPolicy final : public WeightPlacementPolicy {
 public:
  std::string_view name() const override { return "whole_bank_resident"; }
  WeightPlacement place(const PlacementRequest&) const override { return {WeightPlacement::WholeBankResident{}}; }
};

// Passes a whole-bank proposal unchanged; a per-expert one needs a pageable
// split and distinct experts that each have a byte range, and comes back
// sorted. A refused proposal is kept as Rejected with the reason.
WeightPlacement validate_placement(const ExpertSplitOutcome& regions, WeightPlacement proposal);

struct ResidencyPlan {
  std::unordered_map<ir::ValueId, WeightPlacement> placements;
  std::string policy;
  uint64_t total = 0;  // expert-region candidates the plan was built from

  uint64_t resident() const;
  // Entries that are neither whole-bank nor per-expert: refused proposals.
  uint64_t degraded() const;
};

using PlaceableKinds = std::unordered_map<ir::ValueId, WeightConsumerKind>;

// Asks the policy about every candidate with a placeable kind; candidates
// without one are skipped, and an empty kind map places nothing. Never fails.
ResidencyPlan build_residency_plan(const ExpertRegionTable& regions, const PlaceableKinds& kinds,
                                   const WeightPlacementPolicy& policy, std::optional<uint64_t> device_budget);

// The executor's plan: the graph's placeable weights under the whole-bank
// policy, without a device budget.
ResidencyPlan plan_residency(const ir::Graph& graph, const ExpertRegionTable& candidates);

// One placeable weight as the provider is told about it.
struct WeightPlacementEntry {
  PlaceableWeight weight;
  bool lazy = false;                         // served through a lazy handle
  std::optional<WeightPlacement> placement;  // from the residency plan
};
std::vector<WeightPlacementEntry> collect_weight_placements(const ir::Graph& graph, const LazyWeightHandles& lazy,
                                                            const ResidencyPlan& plan);

}  // namespace dovra::session
