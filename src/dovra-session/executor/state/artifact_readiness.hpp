// The executor's record of whether its provider artifacts are ready.
//
// Every new kernel is a new provider artifact, so creating one raises the
// readiness epoch and the provider's answer has to be obtained again; within
// one epoch the provider is asked at most once and its answer is kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ep-api/device_graph.hpp"
#include "dovra-ep-api/provider_records.hpp"

namespace dovra::session {

// How an executor's artifacts stand at the cell's epoch. The first three
// are complete: kernels may run.
struct ArtifactOutcome {
  struct NotRequired {};
  struct Declined {};
  struct Required {
    ep::ArtifactRequirement requirement;
  };
  struct NotReached {};
  struct Pending {
    std::variant<std::string, ir::NodeId> owner;
  };
  struct Failed {
    std::string message;
  };
  std::variant<NotRequired, Declined, Required, NotReached, Pending, Failed> v{NotReached{}};

  bool complete() const { return v.index() <= 2; }
};

// The kind of a complete outcome; `Required` marks a route-residency
// boundary, where a consumed validation is mandatory.
enum class ArtifactOutcomeKind : uint8_t { NotRequired = 0, Declined = 1, Required = 2 };

struct ProviderArtifactCell {
  ArtifactOutcome outcome;
  uint64_t epoch = 0;
};

// A newer epoch resets the outcome to NotReached; an older or equal one
// changes nothing, so epochs only grow.
inline void advance_readiness_epoch(ProviderArtifactCell& cell, uint64_t epoch) {
  if (epoch <= cell.epoch) return;
  cell.epoch = epoch;
  cell.outcome = ArtifactOutcome{};
}

// The requirement a captured device graph carries: the requirement itself,
// or a marker that none existed at capture, or no requirement at all.
struct BakedArtifactRequirement {
  struct CapturedWithoutRequirement {};
  struct None {};
  std::variant<ep::ArtifactRequirement, CapturedWithoutRequirement, None> v;
};

// Policies that apply to a span of plan steps; kind 2 means none, and the
// data is the provider's, passed on unread.
struct StepRangePolicy {
  uint8_t kind = 2;
  std::vector<uint8_t> data;
};
struct StepRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  bool active = false;
};
struct StepRangeTable {
  std::vector<StepRange> ranges;
  StepRangePolicy policy;  // shared by every range of the table
};
using StepRangeTables = std::array<std::optional<StepRangeTable>, 2>;

// One captured device graph of an executor.
struct DeviceGraphToken {
  uint64_t owner = 0;
  ep::DeviceGraphSlot slot = ep::DeviceGraphSlot::Primary;
  uint64_t generation = 0;
};

// At most one token per slot: Primary, then Verify.
using DeviceGraphTokens = std::array<std::optional<DeviceGraphToken>, 2>;

}  // namespace dovra::session
