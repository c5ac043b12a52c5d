// A provider workspace, and the quarantine of leases whose buffer could not
// be proven released.
#pragma once

#include <cstdint>
#include <optional>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-memory-governor/lease_guard.hpp"

namespace dovra::ep {

struct ProviderWorkspace {
  DeviceBuffer buffer;
  std::optional<memory::LeaseGuard> lease;
};

// Keeps the lease for the life of the process, so its bytes stay accounted
// while the memory they stand for may still be in use. Never fails.
void quarantine_workspace_lease(memory::LeaseGuard lease);

// What the quarantine holds (for diagnostics and tests).
struct QuarantineTotals {
  uint64_t leases = 0;
  uint64_t bytes = 0;
};
QuarantineTotals workspace_quarantine_totals();

}  // namespace dovra::ep
