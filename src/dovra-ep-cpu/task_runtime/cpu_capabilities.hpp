// Processor facts the quantised kernels ask on every call, answered from the
// capped feature set (dovra-support/cpu_features.hpp) that also decides the
// kernels' variants; the cache size is read once from /sys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::task_runtime {

// AVX2.
bool cpu_has_avx2();
// AVX2 with AVX-512F and AVX-512BW.
bool cpu_has_avx2_avx512();
// AVX-512F, AVX-512BW and AVX-512VL.
bool cpu_has_avx512_f_bw_vl();
// 3: AVX-512 VNNI (with F, BW, VL and AVX2); 2: AVX-VNNI; 1: AVX2; 0: none.
uint32_t cpu_dot_product_level();
// Bit set: bit 0 always, bit 1 AVX2, bit 2 AVX-VNNI, bit 3 AVX-512 VNNI.
uint32_t cpu_isa_tier_bits();
// AMX-TILE and AMX-INT8 present and the tile-data state granted to the process.
bool cpu_amx_usable();

// The same rules over given features, for tests.
uint32_t dot_product_level(const support::CpuFeatures& f);
uint32_t isa_tier_bits(const support::CpuFeatures& f);

// Largest cache size reported under `cache_dir` (…/cpu0/cache): each entry's
// "size" file ("32K", "30720K", "1M", "512"); unreadable or malformed entries
// are skipped; empty when nothing gives a size.
std::optional<uint64_t> read_largest_cpu_cache(const std::filesystem::path& cache_dir);
// The process's answer for /sys/devices/system/cpu/cpu0/cache, read once.
std::optional<uint64_t> largest_cpu_cache_bytes();

}  // namespace dovra::ep_cpu::task_runtime
