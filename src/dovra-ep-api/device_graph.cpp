#include "dovra-ep-api/device_graph.hpp"

#include <fmt/format.h>

namespace dovra::ep {

std::string_view device_graph_slot_name(DeviceGraphSlot slot) {
  return slot == DeviceGraphSlot::Primary ? "Primary" : "Verify";
}

void debug_write(std::string& out, DeviceGraphSlot slot) { out += device_graph_slot_name(slot); }

EpError device_graph_slot_unsupported(std::string_view provider_name, DeviceGraphSlot slot) {
  return EpError::kernel_failed(fmt::format(
      "{}: device graph slot {} is not supported (this EP owns only the Primary slot)",
      provider_name, device_graph_slot_name(slot)));
}

}  // namespace dovra::ep
