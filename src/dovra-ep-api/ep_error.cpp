#include "dovra-ep-api/ep_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep {

using support::DebugStruct;
using support::DebugTuple;
using support::debug_string;
using support::overloaded;

void debug_write(std::string& out, EpId id) { DebugTuple(out, "EpId").field(id.value).finish(); }

std::string WeightHandleError::display() const {
  return std::visit(
      overloaded{
          [](const InvalidResident& e) { return "invalid resident weight: " + e.reason; },
          [](const MissingRegions&) {
            return std::string("lazy weight requires at least one external mmap region");
          },
          [](const Unsupported& e) { return "unsupported: " + e.reason; },
          [](const DeviceBinding& e) { return "device weight binding failed: " + e.reason; },
      },
      v);
}

void debug_write(std::string& out, const WeightHandleError& e) {
  std::visit(overloaded{
                 [&](const WeightHandleError::InvalidResident& x) {
                   DebugTuple(out, "InvalidResident").field(x.reason).finish();
                 },
                 [&](const WeightHandleError::MissingRegions&) { out += "MissingRegions"; },
                 [&](const WeightHandleError::Unsupported& x) {
                   DebugTuple(out, "Unsupported").field(x.reason).finish();
                 },
                 [&](const WeightHandleError::DeviceBinding& x) {
                   DebugTuple(out, "DeviceBinding").field(x.reason).finish();
                 },
             },
             e.v);
}

std::string WeightHandleError::debug() const { return debug_string(*this); }

const std::string* EpError::kernel_message() const {
  const auto* k = std::get_if<KernelFailed>(&v);
  return k ? &k->message : nullptr;
}

std::string EpError::display() const {
  return std::visit(
      overloaded{
          [](const NoEpForOp& e) {
            return fmt::format("no EP handler for {}::{} at opset {} on any available device",
                               e.domain, e.op_type, e.opset);
          },
          [](const KernelFailed& e) { return "kernel execution failed: " + e.message; },
          [](const EpPanicked&) { return std::string("EP panicked during execution"); },
          [](const EpLoadFailed& e) {
            return fmt::format("EP plugin load failed: {}: {}", e.path, e.reason);
          },
          [](const OutOfMemory& e) {
            return fmt::format("device OOM: requested {} bytes, available {}", e.requested,
                               e.available);
          },
          [](const AlignmentError&) { return std::string("allocation alignment mismatch"); },
          [](const InvalidTensorView& e) { return "invalid tensor view: " + e.reason; },
          [](const NotInitialized&) { return std::string("EP not initialized"); },
          [](const NoEpForContext& e) {
            return "no EP is registered for EPContext source key " + debug_string(e.source_key);
          },
          [](const UnsupportedContext& e) {
            return fmt::format("EP {} does not support EPContext save/load", e.ep);
          },
          [](const DuplicateContextSource& e) {
            return fmt::format(
                "duplicate EPContext source key {}: already registered to {}, cannot re-register "
                "to {}",
                support::debug_str(e.source_key), debug_string(e.existing), debug_string(e.added));
          },
          [](const Ir& e) { return e.error.display(); },
          [](const WeightHandle& e) { return e.error.display(); },
          [](const Memory& e) { return e.error.display(); },
      },
      v);
}

void debug_write(std::string& out, const EpError& e) {
  std::visit(
      overloaded{
          [&](const EpError::NoEpForOp& x) {
            DebugStruct(out, "NoEpForOp")
                .field("domain", x.domain)
                .field("op_type", x.op_type)
                .field("opset", x.opset)
                .finish();
          },
          [&](const EpError::KernelFailed& x) { DebugTuple(out, "KernelFailed").field(x.message).finish(); },
          [&](const EpError::EpPanicked&) { out += "EpPanicked"; },
          [&](const EpError::EpLoadFailed& x) {
            DebugStruct(out, "EpLoadFailed").field("path", x.path).field("reason", x.reason).finish();
          },
          [&](const EpError::OutOfMemory& x) {
            DebugStruct(out, "OutOfMemory")
                .field("requested", x.requested)
                .field("available", x.available)
                .finish();
          },
          [&](const EpError::AlignmentError&) { out += "AlignmentError"; },
          [&](const EpError::InvalidTensorView& x) {
            DebugStruct(out, "InvalidTensorView").field("reason", x.reason).finish();
          },
          [&](const EpError::NotInitialized&) { out += "NotInitialized"; },
          [&](const EpError::NoEpForContext& x) {
            DebugStruct(out, "NoEpForContext").field("source_key", x.source_key).finish();
          },
          [&](const EpError::UnsupportedContext& x) {
            DebugStruct(out, "UnsupportedContext").field("ep", x.ep).finish();
          },
          [&](const EpError::DuplicateContextSource& x) {
            DebugStruct(out, "DuplicateContextSource")
                .field("source_key", x.source_key)
                .field("existing", x.existing)
                .field("new", x.added)
                .finish();
          },
          [&](const EpError::Ir& x) { DebugTuple(out, "Ir").field(x.error).finish(); },
          [&](const EpError::WeightHandle& x) { DebugTuple(out, "WeightHandle").field(x.error).finish(); },
          [&](const EpError::Memory& x) { DebugTuple(out, "Memory").field(x.error).finish(); },
      },
      e.v);
}

std::string EpError::debug() const { return debug_string(*this); }

EpError::EpError(const EpError&) = default;
EpError::EpError(EpError&&) noexcept = default;
EpError& EpError::operator=(const EpError&) = default;
EpError& EpError::operator=(EpError&&) noexcept = default;
EpError::~EpError() = default;

}  // namespace dovra::ep
