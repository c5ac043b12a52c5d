#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"

#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

// The capped features without the AVX-512 ones the lane emulation stands in
// for: these bodies would execute the real instructions.
support::CpuFeatures body_features() {
  support::CpuFeatures f = support::capped_cpu_features();
  if (support::avx512_emulated()) {
    const support::CpuFeatures& real = support::cpu_features();
    f.avx512f = real.avx512f;
    f.avx512bw = real.avx512bw;
    f.avx512vl = real.avx512vl;
    f.avx512vnni = real.avx512vnni;
  }
  return f;
}

}  // namespace

uint8_t supported_tier_mask() {
  const support::CpuFeatures f = body_features();
  const bool avx2 = f.avx2 && f.fma;
  uint8_t mask = 1;
  if (avx2) mask |= 1u << 1;
  if (avx2 && f.avx_vnni) mask |= 1u << 2;
  if (avx2 && f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni) mask |= 1u << 3;
  return mask;
}

IsaTier detected_body_tier() {
  const uint8_t mask = supported_tier_mask();
  for (int t = 3; t > 0; --t)
    if (mask >> t & 1) return static_cast<IsaTier>(t);
  return IsaTier::Scalar;
}

IsaTier effective_tier(uint8_t tier_byte) {
  if (tier_byte < 8 && (supported_tier_mask() >> tier_byte & 1)) return static_cast<IsaTier>(tier_byte);
  return detected_body_tier();
}

bool body_has_avx2() {
  const support::CpuFeatures f = body_features();
  return f.avx2 && f.fma;
}

bool body_has_avx512bw() {
  const support::CpuFeatures f = body_features();
  return f.avx2 && f.avx512f && f.avx512bw;
}

bool body_has_avx512bwvl() {
  const support::CpuFeatures f = body_features();
  return f.avx512f && f.avx512bw && f.avx512vl;
}

bool int4_simd_switch_on(const std::optional<std::string>& raw) {
  if (!raw) return true;
  const std::string_view v = task_runtime::trim_switch_text(*raw);
  return v.empty() || v == "0";
}

bool int4_simd_enabled() {
  static const bool on =
      int4_simd_switch_on(task_runtime::read_switch_text("TALVO_CPU_DISABLE_INT4_SIMD"));
  return on;
}

}  // namespace dovra::ep_cpu::nbits
