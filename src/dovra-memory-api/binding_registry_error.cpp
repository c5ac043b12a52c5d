#include "dovra-memory-api/binding_registry_error.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace dovra::memory {

using E = BindingRegistryError;
using support::debug_string;

namespace {

std::string text(const E::IdentitySpaceExhausted&) {
  return std::string("binding identity space is exhausted");
}

std::string text(const E::ForeignRegistry& e) {
  return fmt::format("the {} belongs to another binding registry", e.subject);
}

std::string text(const E::DeviceMismatch& e) {
  return fmt::format("cannot register {} for {}; its registered device is {}", e.subject,
                     e.requested.debug(), e.registered.debug());
}

std::string text(const E::UnknownProviderContext& e) {
  return fmt::format("provider context {} is not registered", debug_string(e.id));
}

std::string text(const E::ProviderContextInUse& e) {
  return fmt::format("provider context {} still has a registered mechanism",
                     debug_string(e.id));
}

std::string text(const E::UnknownAuthority& e) {
  return fmt::format("authority {} is not registered", debug_string(e.id));
}

std::string text(const E::AuthorityInUse& e) {
  return fmt::format("authority {} still has a registered mechanism", debug_string(e.id));
}

std::string text(const E::UnknownMechanism& e) {
  return fmt::format("mechanism {} is not registered", debug_string(e.id));
}

std::string text(const E::NoSelectedMechanism& e) {
  return fmt::format("device {} has no selected memory mechanism", e.device.debug());
}

std::string text(const E::MechanismNotPermitted& e) {
  return fmt::format("mechanism {} is {}; {} is not permitted",
                     debug_string(e.mechanism), display_word(e.state), e.operation);
}

std::string text(const E::LostDevice& e) {
  return fmt::format("device {} was lost: {}", e.device.debug(),
                     e.reason ? *e.reason : std::string());
}

std::string text(const E::BindingMismatch& e) {
  return fmt::format("binding mismatch: expected {}, but metadata belongs to {}",
                     debug_string(e.expected), debug_string(e.actual));
}

std::string text(const E::StaleAllocation& e) {
  return fmt::format("allocation metadata {} is stale or was already explicitly released",
                     e.allocation.debug());
}

std::string text(const E::OutstandingViews& e) {
  return fmt::format(
      "allocation {} still has {} outstanding view(s); physical release is not "
      "permitted while a borrowed view or alias may still be used",
      e.allocation.debug(), e.views);
}

std::string text(const E::IncompleteRelease& e) {
  return fmt::format("release of allocation {} left {} byte(s) in the {} state: {}",
                     e.allocation.debug(), e.bytes, display_word(e.state),
                     e.reason.display());
}

std::string text(const E::QuarantinedAllocations& e) {
  return fmt::format(
      "mechanism {} still owns {} quarantined allocation(s); removal would lose "
      "ownership that was deliberately retained",
      debug_string(e.mechanism), e.count);
}

std::string text(const E::ViewOutOfRange& e) {
  return fmt::format("view range {}..{} exceeds allocation size {}", e.start, e.end,
                     e.size);
}

std::string text(const E::Poisoned& e) {
  return fmt::format("binding registry lock was poisoned while {}", e.operation);
}

std::string text(const E::ActiveOperations& e) {
  return fmt::format("provider context {} still has {} active mechanism operation(s)",
                     debug_string(e.provider_context), e.count);
}

std::string text(const E::Memory& e) { return e.error.display();
}

}  // namespace

std::string BindingRegistryError::display() const {
  return std::visit([](const auto& e) { return text(e); }, v);
}

namespace {

template <class T>
void tuple(std::string& out, std::string_view name, const T& payload) {
  support::DebugTuple(out, name).field(payload).finish();
}

void write_variant(std::string& out, const E::IdentitySpaceExhausted&) {
  out += "IdentitySpaceExhausted";
}

void write_variant(std::string& out, const E::ForeignRegistry& e) {
  support::DebugStruct(out, "ForeignRegistry").field("subject", e.subject).finish();
}

void write_variant(std::string& out, const E::DeviceMismatch& e) {
  support::DebugStruct(out, "DeviceMismatch")
      .field("subject", e.subject)
      .field("requested", e.requested)
      .field("registered", e.registered)
      .finish();
}

void write_variant(std::string& out, const E::UnknownProviderContext& e) {
  tuple(out, "UnknownProviderContext", e.id);
}

void write_variant(std::string& out, const E::ProviderContextInUse& e) {
  tuple(out, "ProviderContextInUse", e.id);
}

void write_variant(std::string& out, const E::UnknownAuthority& e) {
  tuple(out, "UnknownAuthority", e.id);
}

void write_variant(std::string& out, const E::AuthorityInUse& e) {
  tuple(out, "AuthorityInUse", e.id);
}

void write_variant(std::string& out, const E::UnknownMechanism& e) {
  tuple(out, "UnknownMechanism", e.id);
}

void write_variant(std::string& out, const E::NoSelectedMechanism& e) {
  tuple(out, "NoSelectedMechanism", e.device);
}

void write_variant(std::string& out, const E::MechanismNotPermitted& e) {
  support::DebugStruct(out, "MechanismNotPermitted")
      .field("mechanism", e.mechanism)
      .field("state", e.state)
      .field("operation", e.operation)
      .finish();
}

void write_variant(std::string& out, const E::LostDevice& e) {
  support::DebugStruct(out, "LostDevice")
      .field("device", e.device)
      .field("reason", e.reason ? *e.reason : std::string())
      .finish();
}

void write_variant(std::string& out, const E::BindingMismatch& e) {
  support::DebugStruct(out, "BindingMismatch")
      .field("expected", e.expected)
      .field("actual", e.actual)
      .finish();
}

void write_variant(std::string& out, const E::StaleAllocation& e) {
  tuple(out, "StaleAllocation", e.allocation);
}

void write_variant(std::string& out, const E::OutstandingViews& e) {
  support::DebugStruct(out, "OutstandingViews")
      .field("allocation", e.allocation)
      .field("views", e.views)
      .finish();
}

void write_variant(std::string& out, const E::IncompleteRelease& e) {
  support::DebugStruct(out, "IncompleteRelease")
      .field("allocation", e.allocation)
      .field("bytes", e.bytes)
      .field("state", e.state)
      .field("reason", e.reason)
      .finish();
}

void write_variant(std::string& out, const E::QuarantinedAllocations& e) {
  support::DebugStruct(out, "QuarantinedAllocations")
      .field("mechanism", e.mechanism)
      .field("count", e.count)
      .finish();
}

void write_variant(std::string& out, const E::ViewOutOfRange& e) {
  support::DebugStruct(out, "ViewOutOfRange")
      .field("start", e.start)
      .field("end", e.end)
      .field("size", e.size)
      .finish();
}

void write_variant(std::string& out, const E::Poisoned& e) {
  support::DebugStruct(out, "Poisoned").field("operation", e.operation).finish();
}

void write_variant(std::string& out, const E::ActiveOperations& e) {
  support::DebugStruct(out, "ActiveOperations")
      .field("provider_context", e.provider_context)
      .field("count", e.count)
      .finish();
}

void write_variant(std::string& out, const E::Memory& e) {
  tuple(out, "Memory", e.error);
}

}  // namespace

void debug_write(std::string& out, const BindingRegistryError& err) {
  std::visit([&](const auto& e) { write_variant(out, e); }, err.v);
}

std::string BindingRegistryError::debug() const { return debug_string(*this); }

}  // namespace dovra::memory
