// What the processor (and the OS's saved-state support) lets kernels use.
//
// Read once with cpuid/xgetbv. Kernel families pick their SIMD body from the
// ISA tier (the CPU provider's `pick_variant`); tests cap the tier so that
// scalar and AVX2 bodies run on a machine that has more. Every capability
// query answers from the capped features, so a cap reaches them all.
#pragma once

#include <cstdint>
#include <string_view>

namespace dovra::support {

struct CpuFeatures {
  bool sse41 = false;
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512dq = false;
  bool avx512bf16 = false;
  bool avx512fp16 = false;
  bool avx_vnni = false;
  bool avx512vnni = false;
  bool amx_int8 = false;  // AMX-TILE and AMX-INT8 reported by the processor
};

// Ordered: a higher tier implies the lower ones.
enum class IsaTier : uint8_t {
  Scalar = 0,
  Avx2 = 1,     // AVX2 + FMA + F16C
  Avx512 = 2,   // AVX-512 F/BW/VL/DQ on top of the AVX2 tier
};

std::string_view isa_tier_name(IsaTier tier);

// The detected features (before any cap).
const CpuFeatures& cpu_features();
// The highest tier the machine supports.
IsaTier detected_isa_tier();
// The tier kernels should use: the detected tier, lowered by the test cap.
// Decided once and again only when the cap changes.
IsaTier isa_tier();
// The detected features less those above the capped tier: capped to AVX2,
// no AVX-512 feature (nor AMX); capped to scalar, no vector feature at all.
const CpuFeatures& capped_cpu_features();

// Test hook: caps the tier that `isa_tier` reports. Not a user switch.
void set_isa_cap_for_testing(IsaTier cap);
void clear_isa_cap_for_testing();

// Test hook: on a machine with the AVX2 tier, reports the AVX-512 tier (F,
// BW, VL, DQ and BF16; a cap still lowers it) and has every AVX-512 body run
// its lane emulation, the same source over 16 emulated lanes, instead of the
// instructions. Lets machines without AVX-512 test those bodies. Not a user
// switch.
void emulate_avx512_for_testing(bool on);
// True while the emulation is on and the AVX-512 tier is the one in use.
bool avx512_emulated();

}  // namespace dovra::support
