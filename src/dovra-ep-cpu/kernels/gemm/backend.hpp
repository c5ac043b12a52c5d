// Which single-precision GEMM back end a product runs on, and the optional
// dispatch ledger that records what ran.
//
// The back-end answer is recomputed on every call so that a changed
// DOVRA_CPU_GEMM_BACKEND takes effect at the next execution. The ledger is
// switched once per process by DOVRA_CPU_DISPATCH_LEDGER=1; nothing in the
// runtime reads it back, it exists for people diagnosing dispatch.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dovra::ep_cpu::gemm {

// True: the portable kernels; false: the AVX2/FMA kernels. "generic" in any
// letter case forces the portable ones; anything else (or nothing) takes the
// SIMD kernels when the ISA tier allows them.
bool use_generic_gemm_backend();

struct DispatchLedgerEntry {
  std::string_view label;  // element type; every writer passes "f32"
  uint64_t threads = 0;
  uint64_t size0 = 0, size1 = 0, size2 = 0;
  uint8_t kind = 0;  // 0: matmul_parallel_rows (M, N, K)
  uint8_t isa_tier = 0;  // 0 AVX-512F, 1 AVX2+FMA, 2 neither
  uint8_t flags = 0;
};

inline constexpr uint64_t kDispatchLedgerCapacity = 65536;

// Reads the switch on its first call and keeps the answer for the process.
bool dispatch_ledger_enabled();
// Appends a copy when the ledger is on; a full ledger counts the drop.
void record_dispatch_ledger_entry(const DispatchLedgerEntry& entry);
// The ISA tier byte ledger entries carry.
uint8_t ledger_isa_tier();

// Inspection (no runtime code reads these).
std::vector<DispatchLedgerEntry> dispatch_ledger_snapshot();
uint64_t dispatch_ledger_dropped();

// Test hooks: forget the switch state and empty the ledger, so a test can
// settle the switch again under another environment.
void reset_dispatch_ledger_for_testing();

}  // namespace dovra::ep_cpu::gemm
