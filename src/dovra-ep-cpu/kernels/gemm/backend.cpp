#include "dovra-ep-cpu/kernels/gemm/backend.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/ascii.hpp"
#include "dovra-support/cpu_features.hpp"
#include "dovra-support/env.hpp"
#include "dovra-support/poison_mutex.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

// 0: not read yet, 1: off, 2: on. Settled once by compare-and-swap.
std::atomic<uint8_t> g_ledger_state{0};

struct Ledger {
  support::PoisonMutex<std::vector<DispatchLedgerEntry>> entries;
  std::atomic<uint64_t> dropped{0};
};

Ledger& ledger() {
  static Ledger* instance = new Ledger();  // lives until the process ends
  return *instance;
}

}  // namespace

bool use_generic_gemm_backend() {
  // Read afresh on each call; the value is neither trimmed nor cached.
  std::optional<std::string> v = support::read_env("DOVRA_CPU_GEMM_BACKEND");
  if (v && support::ascii_iequals(*v, "generic")) return true;
  return !picks_vector_body(sgemm_variants());
}

bool dispatch_ledger_enabled() {
  uint8_t state = g_ledger_state.load(std::memory_order_acquire);
  if (state != 0) return state == 2;
  std::optional<std::string> v = support::read_env("DOVRA_CPU_DISPATCH_LEDGER");
  uint8_t decided = v && *v == "1" ? 2 : 1;
  uint8_t expected = 0;
  if (!g_ledger_state.compare_exchange_strong(expected, decided, std::memory_order_acq_rel))
    return expected == 2;  // another thread published first
  return decided == 2;
}

void record_dispatch_ledger_entry(const DispatchLedgerEntry& entry) {
  uint8_t state = g_ledger_state.load(std::memory_order_acquire);
  if (state == 1) return;
  if (state == 0 && !dispatch_ledger_enabled()) return;
  Ledger& l = ledger();
  auto guard = l.entries.lock();
  if (!guard) return;  // poisoned: recording stops for good
  if ((*guard)->size() < kDispatchLedgerCapacity)
    (*guard)->push_back(entry);
  else
    l.dropped.fetch_add(1, std::memory_order_relaxed);
}

uint8_t ledger_isa_tier() {
  const support::CpuFeatures& f = support::cpu_features();
  if (f.avx512f) return 0;
  return f.avx2 && f.fma ? 1 : 2;
}

std::vector<DispatchLedgerEntry> dispatch_ledger_snapshot() {
  auto guard = ledger().entries.lock();
  if (!guard) return {};
  return **guard;
}

uint64_t dispatch_ledger_dropped() { return ledger().dropped.load(std::memory_order_relaxed); }

void reset_dispatch_ledger_for_testing() {
  g_ledger_state.store(0, std::memory_order_release);
  Ledger& l = ledger();
  if (auto guard = l.entries.lock()) (*guard)->clear();
  l.dropped.store(0, std::memory_order_relaxed);
}

}  // namespace dovra::ep_cpu::gemm
