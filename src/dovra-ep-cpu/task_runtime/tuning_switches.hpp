// Environment switches that tune the CPU provider, its task runtime and its
// kernels.
//
// Each switch is read at most once per process, on first use, and kept: later
// changes to the environment have no effect, and a bad value silently gives
// the default (a kernel reads its switch on every call, so a value that could
// fail or warn per call would be noise). The parsers are exposed so that tests
// can drive them with values; the accessors hold the process's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::ep_cpu::task_runtime {

// ---- reading rules ---------------------------------------------------------

// The variable's value when it is set and valid UTF-8; empty otherwise (a
// value that is not text means the same as an unset one everywhere).
std::optional<std::string> read_switch_text(const char* name);

// Trims Unicode White_Space (ASCII blanks and controls \t..\r, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim_switch_text(std::string_view text);

// An on/off switch's value: on when unset, off exactly for "0" or "off" in
// any letter case once trimmed.
bool switch_text_on(const std::optional<std::string>& raw);

// Unsigned decimal: an optional leading "+", then one or more ASCII digits and
// nothing else, within range. No trimming.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);
std::optional<uint32_t> parse_decimal_u32(std::string_view text);

// One switch: its variable and how a value (empty when unset or not text)
// becomes the setting.
template <class T>
struct TuningSwitch {
  const char* name;
  T (*parse)(std::optional<std::string_view> raw);
};

// ---- the switches ------------------------------------------------------------

// Task-pool thread count; empty for 0, an invalid value or unset (the pool's
// own rule then applies). The one switch that is not trimmed.
extern const TuningSwitch<std::optional<uint64_t>> kCpuTaskThreads;
// Spin time of idle decode workers; default 500 us, 0 allowed.
extern const TuningSwitch<std::chrono::microseconds> kCpuDecodeBlocktime;
// Dispatcher wait yields (32-bit); default 128.
extern const TuningSwitch<uint32_t> kCpuDecodeDispatcherYields;
// Steal tiles per decode worker; empty when unset, invalid or 0.
extern const TuningSwitch<std::optional<uint64_t>> kCpuDecodeStealTilesPerWorker;
// Dispatcher pinning: "1", "on", "yes", "true" (any case, trimmed).
extern const TuningSwitch<bool> kCpuDecodeDispatcherPin;
// Parallel host copy threshold; default 4 MiB, 0 allowed.
extern const TuningSwitch<uint64_t> kHostCopyParallelMinBytes;
// Block-quantised weight cache budget; default 256 MiB, 0 allowed.
extern const TuningSwitch<uint64_t> kCpuBlockQuantCacheBytes;
// 8-bit activations; off for "0", "f32", "off", "fp32", "false".
extern const TuningSwitch<bool> kCpu8BitAct;
// 8-bit activation quantisation group: at least 16, a multiple of 16; default 32.
extern const TuningSwitch<uint64_t> kCpu8BitActQgroup;
// Rows fused by the quantised GEMM; default 8, a valid 0 gives 4.
extern const TuningSwitch<uint64_t> kCpuQgemmFusedRows;
// Whether int4 SIMD is allowed: true when unset, empty or "0".
extern const TuningSwitch<bool> kCpuInt4SimdAllowed;  // TALVO_CPU_DISABLE_INT4_SIMD
// MatMulNBits profiling: true unless unset, empty or "0".
extern const TuningSwitch<bool> kProfileMm;
// Half-precision GEMV / blocked GEMM paths: off only for "0" and "off" (any case).
extern const TuningSwitch<bool> kCpuMmHalfGemv;
extern const TuningSwitch<bool> kCpuMmHalfGebp;
// Attention split: off for "0", "off", "false".
extern const TuningSwitch<bool> kAttentionSplit;
// Grouped GQA: on for "1", "on", "true".
extern const TuningSwitch<bool> kGqaGroupFused;
// Minimum KV bytes for grouped GQA; empty when unset or invalid, 0 allowed.
extern const TuningSwitch<std::optional<uint64_t>> kGqaGroupFusedMinKvBytes;

// The process's settings: each parsed on first call, then a plain load.
std::optional<uint64_t> cpu_task_threads();
std::chrono::microseconds cpu_decode_blocktime();
uint32_t cpu_decode_dispatcher_yields();
std::optional<uint64_t> cpu_decode_steal_tiles_per_worker();
bool cpu_decode_dispatcher_pin();
uint64_t host_copy_parallel_min_bytes();
uint64_t cpu_block_quant_cache_bytes();
bool cpu_8bit_act();
uint64_t cpu_8bit_act_qgroup();
uint64_t cpu_qgemm_fused_rows();
bool cpu_int4_simd_allowed();
bool profile_mm();
bool cpu_mm_half_gemv();
bool cpu_mm_half_gebp();
bool attention_split();
bool gqa_group_fused();
std::optional<uint64_t> gqa_group_fused_min_kv_bytes();

}  // namespace dovra::ep_cpu::task_runtime
