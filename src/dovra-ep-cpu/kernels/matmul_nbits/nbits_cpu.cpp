#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/ascii.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

// Linux: request permission for an extended state component.
constexpr int kArchReqXcompPerm = 0x1023;
constexpr unsigned long kXfeatureTileData = 18;

bool amx_permission_granted() {
  static const bool granted = [] {
#if defined(__x86_64__)
    return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureTileData) == 0;
#else
    return false;
#endif
  }();
  return granted;
}

std::mutex g_override_mutex;
std::optional<NbitsCpu> g_override;
std::atomic<bool> g_has_override{false};

}  // namespace

IsaTier detect_isa_tier(const support::CpuFeatures& f) {
  if (f.avx2 && f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni) return IsaTier::Avx512Vnni;
  if (f.avx2 && f.avx_vnni) return IsaTier::AvxVnni;
  if (f.avx2 && f.fma) return IsaTier::Avx2;
  return IsaTier::Scalar;
}

NbitsCpu nbits_cpu() {
  if (g_has_override.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  const support::CpuFeatures& f = support::capped_cpu_features();
  NbitsCpu cpu;
  cpu.isa_tier = detect_isa_tier(f);
  cpu.avx2_fma = f.avx2 && f.fma;
  cpu.amx = amx_tiles_usable();
  return cpu;
}

bool amx_tiles_usable() {
  return support::capped_cpu_features().amx_int8 && amx_permission_granted();
}

void set_nbits_cpu_for_testing(std::optional<NbitsCpu> cpu) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = cpu;
  g_has_override.store(cpu.has_value(), std::memory_order_release);
}

bool per_call_switch_on(const char* name) {
  return task_runtime::switch_text_on(task_runtime::read_switch_text(name));
}

bool int4_gebp_enabled() { return per_call_switch_on("TALVO_CPU_MM_INT4_GEBP"); }
bool int8_gebp_enabled() { return per_call_switch_on("TALVO_CPU_MM_INT8_GEBP"); }

}  // namespace dovra::ep_cpu::nbits
