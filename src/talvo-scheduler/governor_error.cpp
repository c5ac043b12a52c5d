#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"
#include "talvo-scheduler/governor.hpp"

namespace talvo::scheduler {

using GE = GovernorError;
using dovra::support::overloaded;

std::string GovernorError::display() const {
  return std::visit(
      overloaded{
          [](const GE::CannotSatisfyLoweredLimit& e) {
            return fmt::format(
                "cannot satisfy lowered resource limit: requested {} B, but at least {} B is "
                "required; {}; raise the limit to at least {} B or reduce the model's fixed "
                "memory/KV page requirements",
                e.requested_bytes, e.minimum_bytes, e.reason, e.minimum_bytes);
          },
          [](const GE::InvalidFraction& e) {
            return fmt::format(
                "invalid {} resource fraction {}: expected a finite value in [0, 1]; use "
                "ResourceLimit::Bytes, a valid fraction, or ResourceLimit::Auto",
                e.tier, e.fraction);
          },
          [](const GE::MissingDiskCapacityProvider&) {
            return std::string(
                "disk spill was enabled but no disk capacity provider was supplied; provide a "
                "filesystem capacity provider or set disk_spill_limit to None");
          },
          [](const GE::UnmeasuredCapacity& e) {
            return fmt::format(
                "cannot resolve the {} budget: it was requested as a fraction of capacity but the "
                "{} capacity could not be measured on this platform; set an explicit byte limit "
                "so the runtime is sized against a real number instead of a fabricated one",
                e.tier, e.tier);
          },
          [](const GE::UnknownKvGeometry& e) {
            return fmt::format(
                "cannot derive the KV memory budget because per-layer KV page geometry is unknown "
                "({} token(s) per page but no byte size); fix by declaring the decoder's KV ports "
                "at pipeline.workflow.serving.state_service.groups so the runtime can inspect the "
                "model's real KV head geometry",
                e.tokens_per_page);
          },
          [](const GE::BudgetArithmeticOverflow& e) {
            return fmt::format(
                "cannot derive a valid resource budget because {} overflowed u64; {}; reduce the "
                "configured ceiling, fixed reservations, KV page size, or tokens per page",
                e.operation, e.reason);
          },
          [](const GE::InvalidHostRequest& e) {
            return fmt::format(
                "host page request is invalid: {}; request a non-zero extent no larger than the "
                "reclaimable host budget",
                e.reason);
          },
          [](const GE::HostQuotaDenied& e) {
            return fmt::format(
                "host quota denied: requested {} B but the machine-wide reclaimable host budget is "
                "only {} B; this request can never be satisfied even after full reclaim",
                e.requested_bytes, e.reclaimable_budget_bytes);
          },
          [](const GE::HostMailboxBackpressure& e) {
            return fmt::format(
                "host pressure mailbox is full: all {} cancellation slots are reserved; retry after "
                "an outstanding ticket resolves",
                e.capacity);
          },
          [](const GE::HostPressureTimeout& e) {
            return fmt::format(
                "host pressure ticket {} timed out before it could be granted or claimed",
                e.request_id);
          },
          [](const GE::HostReconfigurationInvalidated& e) {
            return fmt::format(
                "host pressure ticket {} was invalidated by HostGovernor reconfiguration (admitted "
                "under generation {}, current generation {})",
                e.request_id, e.stale_generation, e.current_generation);
          },
          [](const GE::HostLedgerInvariant& e) {
            return fmt::format(
                "host ledger arithmetic error during {}: {}; overflow, negative headroom, duplicate "
                "physical identity, or a snapshot mismatch is a hard conformance failure",
                e.operation, e.reason);
          },
      },
      v);
}

void debug_write(std::string& out, const GovernorError& err) {
  using dovra::support::DebugStruct;
  std::visit(
      overloaded{
          [&](const GE::CannotSatisfyLoweredLimit& e) {
            DebugStruct(out, "CannotSatisfyLoweredLimit")
                .field("requested_bytes", e.requested_bytes)
                .field("minimum_bytes", e.minimum_bytes)
                .field("reason", e.reason)
                .finish();
          },
          [&](const GE::InvalidFraction& e) {
            DebugStruct(out, "InvalidFraction").field("tier", e.tier).field("fraction", e.fraction).finish();
          },
          [&](const GE::MissingDiskCapacityProvider&) { out += "MissingDiskCapacityProvider"; },
          [&](const GE::UnmeasuredCapacity& e) {
            DebugStruct(out, "UnmeasuredCapacity").field("tier", e.tier).finish();
          },
          [&](const GE::UnknownKvGeometry& e) {
            DebugStruct(out, "UnknownKvGeometry").field("tokens_per_page", e.tokens_per_page).finish();
          },
          [&](const GE::BudgetArithmeticOverflow& e) {
            DebugStruct(out, "BudgetArithmeticOverflow")
                .field("operation", e.operation)
                .field("reason", e.reason)
                .finish();
          },
          [&](const GE::InvalidHostRequest& e) {
            DebugStruct(out, "InvalidHostRequest").field("reason", e.reason).finish();
          },
          [&](const GE::HostQuotaDenied& e) {
            DebugStruct(out, "HostQuotaDenied")
                .field("requested_bytes", e.requested_bytes)
                .field("reclaimable_budget_bytes", e.reclaimable_budget_bytes)
                .finish();
          },
          [&](const GE::HostMailboxBackpressure& e) {
            DebugStruct(out, "HostMailboxBackpressure").field("capacity", e.capacity).finish();
          },
          [&](const GE::HostPressureTimeout& e) {
            DebugStruct(out, "HostPressureTimeout").field("request_id", e.request_id).finish();
          },
          [&](const GE::HostReconfigurationInvalidated& e) {
            DebugStruct(out, "HostReconfigurationInvalidated")
                .field("request_id", e.request_id)
                .field("stale_generation", e.stale_generation)
                .field("current_generation", e.current_generation)
                .finish();
          },
          [&](const GE::HostLedgerInvariant& e) {
            DebugStruct(out, "HostLedgerInvariant")
                .field("operation", e.operation)
                .field("reason", e.reason)
                .finish();
          },
      },
      err.v);
}

std::string GovernorError::debug() const { return dovra::support::debug_string(*this); }

}  // namespace talvo::scheduler
