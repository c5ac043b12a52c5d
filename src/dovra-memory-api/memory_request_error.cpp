#include "dovra-memory-api/memory_request_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {

using support::overloaded;

MemoryRequestError MemoryRequestError::tier_exhausted(MemoryTier tier, uint64_t requested,
                                                      uint64_t used, uint64_t limit,
                                                      uint64_t available, MemoryRole role) {
  return {TierExhausted{tier_word(tier), requested, used, limit, available, role}};
}

MemoryRequestError MemoryRequestError::invalid_request(MemoryTier tier, uint64_t requested,
                                                       std::string_view reason) {
  return {InvalidRequest{tier_word(tier), requested, reason}};
}

MemoryRequestError MemoryRequestError::allocation_failed(MemoryTier tier, uint64_t requested,
                                                         std::string reason) {
  return {AllocationFailed{tier_word(tier), requested, std::move(reason)}};
}

std::string_view MemoryRequestError::tier() const {
  return std::visit([](const auto& e) { return e.tier; }, v);
}

uint64_t MemoryRequestError::requested() const {
  return std::visit([](const auto& e) { return e.requested; }, v);
}

std::string MemoryRequestError::display() const {
  return std::visit(
      overloaded{
          [](const TierExhausted& e) {
            return fmt::format(
                "cannot reserve {} bytes of {} memory for {}: {} of {} bytes are already leased, "
                "leaving {}; free memory by closing sessions, lower the demand, or raise the {} limit",
                e.requested, e.tier, e.role.debug(), e.used, e.limit, e.available, e.tier);
          },
          [](const InvalidRequest& e) {
            return fmt::format("cannot reserve {} bytes of {} memory: {}", e.requested, e.tier,
                               e.reason);
          },
          [](const AllocationFailed& e) {
            return fmt::format("cannot allocate {} bytes of {} memory: {}", e.requested, e.tier,
                               e.reason);
          },
          [](const CapacityUnavailable& e) {
            return fmt::format(
                "cannot make {} bytes of {} capacity available for {}: only {} bytes became "
                "available; {}",
                e.requested, e.tier, e.role.debug(), e.available, e.detail);
          },
      },
      v);
}

void debug_write(std::string& out, const MemoryRequestError& e) {
  using E = MemoryRequestError;
  std::visit(overloaded{
                 [&](const E::TierExhausted& x) {
                   support::DebugStruct(out, "TierExhausted")
                       .field("tier", x.tier)
                       .field("requested", x.requested)
                       .field("used", x.used)
                       .field("limit", x.limit)
                       .field("available", x.available)
                       .field("role", x.role)
                       .finish();
                 },
                 [&](const E::InvalidRequest& x) {
                   support::DebugStruct(out, "InvalidRequest")
                       .field("tier", x.tier)
                       .field("requested", x.requested)
                       .field("reason", x.reason)
                       .finish();
                 },
                 [&](const E::AllocationFailed& x) {
                   support::DebugStruct(out, "AllocationFailed")
                       .field("tier", x.tier)
                       .field("requested", x.requested)
                       .field("reason", x.reason)
                       .finish();
                 },
                 [&](const E::CapacityUnavailable& x) {
                   std::optional<support::RawText> source;
                   std::string source_text;
                   if (x.source) {
                     source_text = x.source->debug();
                     source = support::RawText{source_text};
                   }
                   support::DebugStruct(out, "CapacityUnavailable")
                       .field("tier", x.tier)
                       .field("requested", x.requested)
                       .field("available", x.available)
                       .field("role", x.role)
                       .field("detail", x.detail)
                       .field("source", source)
                       .finish();
                 },
             },
             e.v);
}

std::string MemoryRequestError::debug() const { return support::debug_string(*this); }

}  // namespace dovra::memory
