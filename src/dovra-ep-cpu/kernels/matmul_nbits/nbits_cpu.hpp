// What the MatMulNBits paths may use of the processor, and the switches the
// front reads on every call.
//
// The instruction-set tier of the quantised kernels: 0 scalar, 1 AVX2 (with
// FMA, which its f32 block dots execute), 2 AVX2 with AVX-VNNI, 3 AVX2 with
// AVX-512 F, BW, VL and AVX-512 VNNI. It follows the capped CPU features, so
// the test cap lowers it. The AMX capability needs AMX-TILE and AMX-INT8 and
// the operating system's permission for the tile data (asked once per
// process). A test override replaces the whole answer, which is how tests
// reach the paths of processors this machine is not; the bodies behind the
// paths check the processor themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::nbits {

enum class IsaTier : uint8_t { Scalar = 0, Avx2 = 1, AvxVnni = 2, Avx512Vnni = 3 };

IsaTier detect_isa_tier(const support::CpuFeatures& f);

struct NbitsCpu {
  IsaTier isa_tier = IsaTier::Scalar;
  bool avx2_fma = false;
  bool amx = false;
  bool operator==(const NbitsCpu&) const = default;
};

// Recomputed at every call from the capped features (the AMX permission is
// asked once), unless a test override is in place.
NbitsCpu nbits_cpu();
// The processor's own answer, whatever the override: the tile kernel runs
// only then (its scalar model stands in otherwise).
bool amx_tiles_usable();
void set_nbits_cpu_for_testing(std::optional<NbitsCpu> cpu);

// Per-call on/off switches, trimmed: off only for "0" or "off" (any ASCII
// case); on when unset, empty, not text, or anything else.
bool int4_gebp_enabled();  // TALVO_CPU_MM_INT4_GEBP
bool int8_gebp_enabled();  // TALVO_CPU_MM_INT8_GEBP
bool per_call_switch_on(const char* name);

}  // namespace dovra::ep_cpu::nbits
