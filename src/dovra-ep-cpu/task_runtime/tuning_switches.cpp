#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

#include <initializer_list>
#include <limits>

#include "dovra-support/ascii.hpp"
#include "dovra-support/env.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `p`; callers pass valid text.
uint32_t decode_at(const unsigned char* p, size_t len) {
  if (len == 1) return p[0];
  uint32_t cp = p[0] & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// The trimmed value, or empty when the switch is unset (or not text).
std::optional<std::string_view> trimmed(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  return trim_switch_text(*raw);
}

std::optional<uint64_t> trimmed_decimal(std::optional<std::string_view> raw) {
  auto t = trimmed(raw);
  return t ? parse_decimal_u64(*t) : std::nullopt;
}

template <class T>
T cell(const TuningSwitch<T>& sw) {
  return sw.parse(read_switch_text(sw.name));
}

}  // namespace

// ---- reading rules ---------------------------------------------------------

std::optional<std::string> read_switch_text(const char* name) {
  std::optional<std::string> value = support::read_env(name);
  if (value && !support::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string_view trim_switch_text(std::string_view text) {
  auto bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t first = 0;
  while (first < text.size()) {
    size_t len = sequence_length(bytes[first]);
    if (first + len > text.size() || !is_white_space(decode_at(bytes + first, len))) break;
    first += len;
  }
  size_t last = text.size();
  while (last > first) {
    size_t start = last - 1;
    while (start > first && (bytes[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(bytes + start, last - start))) break;
    last = start;
  }
  return text.substr(first, last - first);
}

bool switch_text_on(const std::optional<std::string>& raw) {
  if (!raw) return true;
  std::string_view v = trim_switch_text(*raw);
  return v != "0" && !support::ascii_iequals(v, "off");
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> parse_decimal_u32(std::string_view text) {
  std::optional<uint64_t> v = parse_decimal_u64(text);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// ---- the switches ------------------------------------------------------------

const TuningSwitch<std::optional<uint64_t>> kCpuTaskThreads{
    "TALVO_CPU_TASK_THREADS", [](std::optional<std::string_view> raw) -> std::optional<uint64_t> {
      std::optional<uint64_t> v = raw ? parse_decimal_u64(*raw) : std::nullopt;
      if (v == uint64_t{0}) return std::nullopt;
      return v;
    }};

const TuningSwitch<std::chrono::microseconds> kCpuDecodeBlocktime{
    "TALVO_CPU_DECODE_BLOCKTIME_US", [](std::optional<std::string_view> raw) {
      std::optional<uint64_t> v = trimmed_decimal(raw);
      // Beyond what the duration holds is as invalid as a malformed value.
      if (!v || *v > static_cast<uint64_t>(std::chrono::microseconds::max().count()))
        return std::chrono::microseconds(500);
      return std::chrono::microseconds(static_cast<int64_t>(*v));
    }};

const TuningSwitch<uint32_t> kCpuDecodeDispatcherYields{
    "TALVO_CPU_DECODE_DISPATCHER_YIELDS", [](std::optional<std::string_view> raw) {
      auto t = trimmed(raw);
      return t ? parse_decimal_u32(*t).value_or(128) : uint32_t{128};
    }};

const TuningSwitch<std::optional<uint64_t>> kCpuDecodeStealTilesPerWorker{
    "TALVO_CPU_DECODE_STEAL_TILES_PER_WORKER",
    [](std::optional<std::string_view> raw) -> std::optional<uint64_t> {
      std::optional<uint64_t> v = trimmed_decimal(raw);
      if (v == uint64_t{0}) return std::nullopt;
      return v;
    }};

const TuningSwitch<bool> kCpuDecodeDispatcherPin{
    "TALVO_CPU_DECODE_DISPATCHER_PIN", [](std::optional<std::string_view> raw) {
      auto t = trimmed(raw);
      return t && is_one_of(ascii_lower(*t), {"1", "on", "yes", "true"});
    }};

const TuningSwitch<uint64_t> kHostCopyParallelMinBytes{
    "TALVO_HOST_COPY_PARALLEL_MIN_BYTES",
    [](std::optional<std::string_view> raw) { return trimmed_decimal(raw).value_or(4194304); }};

const TuningSwitch<uint64_t> kCpuBlockQuantCacheBytes{
    "TALVO_CPU_BLOCK_QUANT_CACHE_BYTES",
    [](std::optional<std::string_view> raw) { return trimmed_decimal(raw).value_or(268435456); }};

const TuningSwitch<bool> kCpu8BitAct{"TALVO_CPU_8BIT_ACT", [](std::optional<std::string_view> raw) {
                                       auto t = trimmed(raw);
                                       return !t || !is_one_of(ascii_lower(*t),
                                                               {"0", "f32", "off", "fp32", "false"});
                                     }};

const TuningSwitch<uint64_t> kCpu8BitActQgroup{
    "TALVO_CPU_8BIT_ACT_QGROUP", [](std::optional<std::string_view> raw) -> uint64_t {
      std::optional<uint64_t> v = trimmed_decimal(raw);
      if (!v) return 32;
      if (*v <= 16) return 16;
      // Rounding up must not wrap past the largest multiple of 16.
      if (*v > std::numeric_limits<uint64_t>::max() - 15) return 32;
      return (*v + 15) / 16 * 16;
    }};

const TuningSwitch<uint64_t> kCpuQgemmFusedRows{
    "TALVO_CPU_QGEMM_FUSED_ROWS", [](std::optional<std::string_view> raw) -> uint64_t {
      std::optional<uint64_t> v = trimmed_decimal(raw);
      if (!v) return 8;
      return *v == 0 ? 4 : *v;
    }};

const TuningSwitch<bool> kCpuInt4SimdAllowed{
    "TALVO_CPU_DISABLE_INT4_SIMD", [](std::optional<std::string_view> raw) {
      auto t = trimmed(raw);
      return !t || t->empty() || *t == "0";
    }};

const TuningSwitch<bool> kProfileMm{"TALVO_PROFILE_MM", [](std::optional<std::string_view> raw) {
                                      auto t = trimmed(raw);
                                      return t && !t->empty() && *t != "0";
                                    }};

namespace {
bool half_path_enabled(std::optional<std::string_view> raw) {
  auto t = trimmed(raw);
  return !t || (*t != "0" && ascii_lower(*t) != "off");
}
}  // namespace

const TuningSwitch<bool> kCpuMmHalfGemv{"TALVO_CPU_MM_HALF_GEMV", half_path_enabled};
const TuningSwitch<bool> kCpuMmHalfGebp{"TALVO_CPU_MM_HALF_GEBP", half_path_enabled};

const TuningSwitch<bool> kAttentionSplit{
    "TALVO_ATTENTION_SPLIT", [](std::optional<std::string_view> raw) {
      auto t = trimmed(raw);
      return !t || !is_one_of(ascii_lower(*t), {"0", "off", "false"});
    }};

const TuningSwitch<bool> kGqaGroupFused{
    "TALVO_GQA_GROUP_FUSED", [](std::optional<std::string_view> raw) {
      auto t = trimmed(raw);
      return t && is_one_of(ascii_lower(*t), {"1", "on", "true"});
    }};

const TuningSwitch<std::optional<uint64_t>> kGqaGroupFusedMinKvBytes{
    "TALVO_GQA_GROUP_FUSED_MIN_KV_BYTES",
    [](std::optional<std::string_view> raw) { return trimmed_decimal(raw); }};

// ---- the process's settings (function-local statics: one parse, then a load) --

std::optional<uint64_t> cpu_task_threads() {
  static const auto v = cell(kCpuTaskThreads);
  return v;
}
std::chrono::microseconds cpu_decode_blocktime() {
  static const auto v = cell(kCpuDecodeBlocktime);
  return v;
}
uint32_t cpu_decode_dispatcher_yields() {
  static const auto v = cell(kCpuDecodeDispatcherYields);
  return v;
}
std::optional<uint64_t> cpu_decode_steal_tiles_per_worker() {
  static const auto v = cell(kCpuDecodeStealTilesPerWorker);
  return v;
}
bool cpu_decode_dispatcher_pin() {
  static const auto v = cell(kCpuDecodeDispatcherPin);
  return v;
}
uint64_t host_copy_parallel_min_bytes() {
  static const auto v = cell(kHostCopyParallelMinBytes);
  return v;
}
uint64_t cpu_block_quant_cache_bytes() {
  static const auto v = cell(kCpuBlockQuantCacheBytes);
  return v;
}
bool cpu_8bit_act() {
  static const auto v = cell(kCpu8BitAct);
  return v;
}
uint64_t cpu_8bit_act_qgroup() {
  static const auto v = cell(kCpu8BitActQgroup);
  return v;
}
uint64_t cpu_qgemm_fused_rows() {
  static const auto v = cell(kCpuQgemmFusedRows);
  return v;
}
bool cpu_int4_simd_allowed() {
  static const auto v = cell(kCpuInt4SimdAllowed);
  return v;
}
bool profile_mm() {
  static const auto v = cell(kProfileMm);
  return v;
}
bool cpu_mm_half_gemv() {
  static const auto v = cell(kCpuMmHalfGemv);
  return v;
}
bool cpu_mm_half_gebp() {
  static const auto v = cell(kCpuMmHalfGebp);
  return v;
}
bool attention_split() {
  static const auto v = cell(kAttentionSplit);
  return v;
}
bool gqa_group_fused() {
  static const auto v = cell(kGqaGroupFused);
  return v;
}
std::optional<uint64_t> gqa_group_fused_min_kv_bytes() {
  static const auto v = cell(kGqaGroupFusedMinKvBytes);
  return v;
}

}  // namespace dovra::ep_cpu::task_runtime
