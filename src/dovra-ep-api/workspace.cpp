#include "dovra-ep-api/workspace.hpp"

#include <mutex>
#include <vector>

namespace dovra::ep {
namespace {

// Never destroyed: the leases must not return their bytes at process exit
// while a device may still be writing the memory they account for.
struct Quarantine {
  std::mutex lock;
  std::vector<memory::LeaseGuard> leases;
};

Quarantine& quarantine() {
  static Quarantine* q = new Quarantine();
  return *q;
}

}  // namespace

void quarantine_workspace_lease(memory::LeaseGuard lease) {
  // A plain mutex: a push either happens whole or not at all, so a holder
  // that failed cannot leave the list inconsistent.
  Quarantine& q = quarantine();
  std::lock_guard guard(q.lock);
  q.leases.push_back(std::move(lease));
}

QuarantineTotals workspace_quarantine_totals() {
  Quarantine& q = quarantine();
  std::lock_guard guard(q.lock);
  QuarantineTotals t;
  for (const memory::LeaseGuard& l : q.leases) {
    ++t.leases;
    t.bytes += l.bytes();
  }
  return t;
}

}  // namespace dovra::ep
