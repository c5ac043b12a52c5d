// Device-graph slots and keys, and the refusal of a slot a provider lacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovra-ep-api/ep_error.hpp"

namespace dovra::ep {

enum class DeviceGraphSlot : uint8_t { Primary = 0, Verify = 1 };
std::string_view device_graph_slot_name(DeviceGraphSlot slot);
void debug_write(std::string& out, DeviceGraphSlot slot);

// Identifies one captured device graph.
struct DeviceGraphKey {
  uint64_t id = 0;
  std::optional<DeviceGraphSlot> slot;
};

// "{name}: device graph slot {slot} is not supported (...)".
EpError device_graph_slot_unsupported(std::string_view provider_name, DeviceGraphSlot slot);

}  // namespace dovra::ep
