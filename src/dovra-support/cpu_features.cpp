#include "dovra-support/cpu_features.hpp"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace dovra::support {
namespace {

#if defined(__x86_64__) || defined(__i386__)
uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.sse41 = c & bit_SSE4_1;
  bool osxsave = c & bit_OSXSAVE;
  bool avx_hw = c & bit_AVX;
  bool fma_hw = c & bit_FMA;
  bool f16c_hw = c & bit_F16C;
  uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  bool ymm_saved = (xcr0 & 0x6) == 0x6;       // SSE and AVX state
  bool zmm_saved = (xcr0 & 0xe6) == 0xe6;     // plus opmask and upper ZMM
  f.avx = avx_hw && ymm_saved;
  f.fma = fma_hw && f.avx;
  f.f16c = f16c_hw && f.avx;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = (b & bit_AVX2) && f.avx;
    f.avx512f = (b & bit_AVX512F) && zmm_saved;
    f.avx512dq = (b & bit_AVX512DQ) && f.avx512f;
    f.avx512bw = (b & bit_AVX512BW) && f.avx512f;
    f.avx512vl = (b & bit_AVX512VL) && f.avx512f;
    f.avx512vnni = (c & bit_AVX512VNNI) && f.avx512f;
    f.avx512fp16 = (d & (1u << 23)) && f.avx512f;
    f.amx_int8 = (d >> 24 & 1) && (d >> 25 & 1);
  }
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) {
    f.avx_vnni = (a & (1u << 4)) && f.avx2;
    f.avx512bf16 = (a & (1u << 5)) && f.avx512f;
  }
  return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

// The features as each tier sees them, computed once.
CpuFeatures capped_to(const CpuFeatures& detected, IsaTier tier) {
  CpuFeatures f = detected;
  if (tier < IsaTier::Avx512) {
    f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = false;
    f.avx512bf16 = f.avx512fp16 = f.avx512vnni = f.amx_int8 = false;
  }
  if (tier < IsaTier::Avx2) f = CpuFeatures{.sse41 = detected.sse41};
  return f;
}

struct TierViews {
  IsaTier detected;
  CpuFeatures by_tier[3];
};

const TierViews& tier_views() {
  static const TierViews views = [] {
    TierViews v{detected_isa_tier(), {}};
    for (int t = 0; t < 3; ++t) v.by_tier[t] = capped_to(cpu_features(), static_cast<IsaTier>(t));
    v.by_tier[2] = cpu_features();  // the top tier keeps every detected feature
    return v;
  }();
  return views;
}

// -1: not decided yet.
std::atomic<int> g_tier{-1};
std::atomic<int> g_cap{-1};
std::atomic<bool> g_emulate_avx512{false};

// The detected features plus the AVX-512 ones the emulation stands in for.
const CpuFeatures& emulated_avx512_features() {
  static const CpuFeatures f = [] {
    CpuFeatures e = cpu_features();
    e.avx512f = e.avx512bw = e.avx512vl = e.avx512dq = e.avx512bf16 = true;
    return e;
  }();
  return f;
}

bool emulating() {
  return g_emulate_avx512.load(std::memory_order_relaxed) &&
         tier_views().detected >= IsaTier::Avx2;
}

int decide_tier() {
  int tier = static_cast<int>(emulating() ? IsaTier::Avx512 : tier_views().detected);
  int cap = g_cap.load(std::memory_order_relaxed);
  if (cap >= 0 && tier > cap) tier = cap;
  g_tier.store(tier, std::memory_order_relaxed);
  return tier;
}

}  // namespace

std::string_view isa_tier_name(IsaTier tier) {
  switch (tier) {
    case IsaTier::Scalar: return "scalar";
    case IsaTier::Avx2: return "avx2";
    case IsaTier::Avx512: return "avx512";
  }
  return "scalar";
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

IsaTier detected_isa_tier() {
  const CpuFeatures& f = cpu_features();
  if (!(f.avx2 && f.fma && f.f16c)) return IsaTier::Scalar;
  if (f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq) return IsaTier::Avx512;
  return IsaTier::Avx2;
}

IsaTier isa_tier() {
  int tier = g_tier.load(std::memory_order_relaxed);
  return static_cast<IsaTier>(tier >= 0 ? tier : decide_tier());
}

const CpuFeatures& capped_cpu_features() {
  const TierViews& views = tier_views();
  if (avx512_emulated()) return emulated_avx512_features();
  if (isa_tier() == views.detected) return cpu_features();
  return views.by_tier[static_cast<int>(isa_tier())];
}

void set_isa_cap_for_testing(IsaTier cap) {
  g_cap.store(static_cast<int>(cap));
  decide_tier();
}
void clear_isa_cap_for_testing() {
  g_cap.store(-1);
  decide_tier();
}

void emulate_avx512_for_testing(bool on) {
  g_emulate_avx512.store(on);
  decide_tier();
}

bool avx512_emulated() { return emulating() && isa_tier() == IsaTier::Avx512; }

}  // namespace dovra::support
