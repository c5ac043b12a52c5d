// The executor's record of whether its provider artifacts are ready.
//
// Every new kernel is a new provider artifact, so creating one raises the
// epoch and readiness has to be established again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "dovra-ep-api/device_graph.hpp"

namespace dovra::session {

struct ProviderArtifactReadiness {
  enum class State : uint8_t { Initial, Ready };
  State state = State::Initial;
  uint64_t epoch = 0;

  // A newer epoch resets the state; an older or equal one changes nothing.
  void record_epoch(uint64_t new_epoch) {
    if (new_epoch <= epoch) return;
    epoch = new_epoch;
    state = State::Initial;
  }
};

// One captured device graph of an executor.
struct DeviceGraphToken {
  uint64_t owner = 0;
  ep::DeviceGraphSlot slot = ep::DeviceGraphSlot::Primary;
  uint64_t generation = 0;
};

// At most one token per slot: Primary, then Verify.
using DeviceGraphTokens = std::array<std::optional<DeviceGraphToken>, 2>;

}  // namespace dovra::session
