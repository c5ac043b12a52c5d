#include "dovra-eager/eager_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::eager {

using support::debug_string;
using support::DebugStruct;
using support::DebugTuple;

std::string EagerError::display() const {
  return std::visit(
      support::overloaded{
          [](const NoKernel& e) {
            return fmt::format("no kernel for op '{}' (domain {}) on device {}", e.op_type,
                               support::debug_str(e.domain), debug_string(e.device));
          },
          [](const MixedDeviceInputs& e) {
            return fmt::format("mixed-device inputs {}: {}", debug_string(e.devices), e.hint);
          },
          [](const NoEpForDevice& e) {
            return fmt::format("no execution provider registered for device {}", debug_string(e.device));
          },
          [](const InvalidOutputCount&) -> std::string {
            return "eager dispatch requires at least one requested output";
          },
          [](const ShapeInference& e) {
            return fmt::format("shape inference failed for op '{}' (domain {}): {}", e.op_type,
                               support::debug_str(e.domain), e.reason);
          },
          [](const Kernel& e) { return fmt::format("execution provider error: {}", e.error.display()); },
          [](const ShapeInferEngine& e) {
            return fmt::format("shape-inference engine error: {}", e.error.display());
          },
          [](const Ir& e) { return fmt::format("ir error: {}", e.error.display()); },
      },
      v);
}

std::string EagerError::debug() const { return debug_string(*this); }

void debug_write(std::string& out, const EagerError& e) {
  std::visit(support::overloaded{
                 [&](const EagerError::NoKernel& x) {
                   DebugStruct(out, "NoKernel")
                       .field("op_type", x.op_type)
                       .field("domain", x.domain)
                       .field("device", x.device)
                       .finish();
                 },
                 [&](const EagerError::MixedDeviceInputs& x) {
                   DebugStruct(out, "MixedDeviceInputs").field("devices", x.devices).field("hint", x.hint).finish();
                 },
                 [&](const EagerError::NoEpForDevice& x) { DebugTuple(out, "NoEpForDevice").field(x.device).finish(); },
                 [&](const EagerError::InvalidOutputCount&) { out += "InvalidOutputCount"; },
                 [&](const EagerError::ShapeInference& x) {
                   DebugStruct(out, "ShapeInference")
                       .field("op_type", x.op_type)
                       .field("domain", x.domain)
                       .field("reason", x.reason)
                       .finish();
                 },
                 [&](const EagerError::Kernel& x) { DebugTuple(out, "Kernel").field(x.error).finish(); },
                 [&](const EagerError::ShapeInferEngine& x) {
                   DebugTuple(out, "ShapeInferEngine").field(x.error).finish();
                 },
                 [&](const EagerError::Ir& x) { DebugTuple(out, "Ir").field(x.error).finish(); },
             },
             e.v);
}

}  // namespace dovra::eager
