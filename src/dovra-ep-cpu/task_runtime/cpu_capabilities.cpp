#include "dovra-ep-cpu/task_runtime/cpu_capabilities.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

bool avx512_vnni_level(const support::CpuFeatures& f) {
  return f.avx2 && f.avx512f && f.avx512bw && f.avx512vnni && f.avx512vl;
}

// The kernel hands out the (large) tile-data state only on request.
bool kernel_grants_tile_data() {
  constexpr long kArchReqXcompPerm = 0x1023;
  constexpr long kXfeatureTileData = 18;
  return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureTileData) == 0;
}

// "32K" -> 32768; empty for anything else than digits and an optional unit.
std::optional<uint64_t> parse_cache_size(std::string_view text) {
  text = trim_switch_text(text);
  uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': scale = uint64_t{1} << 10; break;
      case 'M': case 'm': scale = uint64_t{1} << 20; break;
      case 'G': case 'g': scale = uint64_t{1} << 30; break;
      default: break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  std::optional<uint64_t> value = parse_decimal_u64(text);
  if (!value || *value > std::numeric_limits<uint64_t>::max() / scale) return std::nullopt;
  return *value * scale;
}

}  // namespace

uint32_t dot_product_level(const support::CpuFeatures& f) {
  if (avx512_vnni_level(f)) return 3;
  if (f.avx2 && f.avx_vnni) return 2;
  return f.avx2 ? 1 : 0;
}

uint32_t isa_tier_bits(const support::CpuFeatures& f) {
  uint32_t bits = 1;
  if (f.avx2) bits |= 2;
  if (f.avx2 && f.avx_vnni) bits |= 4;
  if (avx512_vnni_level(f)) bits |= 8;
  return bits;
}

// Each answer comes from the capped features, so a test's ISA cap reaches
// these queries as it reaches the kernels' variant choice.
bool cpu_has_avx2() { return support::capped_cpu_features().avx2; }

bool cpu_has_avx2_avx512() {
  const auto& f = support::capped_cpu_features();
  return f.avx2 && f.avx512f && f.avx512bw;
}

bool cpu_has_avx512_f_bw_vl() {
  const auto& f = support::capped_cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vl;
}

uint32_t cpu_dot_product_level() { return dot_product_level(support::capped_cpu_features()); }

uint32_t cpu_isa_tier_bits() { return isa_tier_bits(support::capped_cpu_features()); }

bool cpu_amx_usable() {
  if (!support::capped_cpu_features().amx_int8) return false;
  static const bool granted = kernel_grants_tile_data();
  return granted;
}

std::optional<uint64_t> read_largest_cpu_cache(const std::filesystem::path& cache_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(cache_dir, ec);
  if (ec) return std::nullopt;
  std::optional<uint64_t> largest;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::ifstream in(it->path() / "size", std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::string size_text = text.str();
    if (!support::is_valid_utf8(size_text)) continue;
    std::optional<uint64_t> size = parse_cache_size(size_text);
    if (size && (!largest || *size > *largest)) largest = size;
  }
  return largest;
}

std::optional<uint64_t> largest_cpu_cache_bytes() {
  static const std::optional<uint64_t> v =
      read_largest_cpu_cache("/sys/devices/system/cpu/cpu0/cache");
  return v;
}

}  // namespace dovra::ep_cpu::task_runtime
