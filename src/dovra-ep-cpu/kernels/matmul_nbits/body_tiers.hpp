// What every MatMulNBits row-range body shares: the tier a body may run at,
// the int4 SIMD switch, the scale reader and the span checks.
//
// A body that gets a tier byte runs that tier when the processor supports it
// and the detected tier otherwise, so a test can force a lower tier while a
// tier the processor lacks is never executed. Support follows the capped CPU
// features (the test cap lowers it); AVX-512 stand-ins of the lane emulation
// do not count, since these bodies have no emulated form. Every vector tier
// also needs FMA, which the f32 dots and the panels execute.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dovra-ep-cpu/kernels/gemm/sgemm_nbits.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {

// Bit t set when tier t can run here; bit 0 always.
uint8_t supported_tier_mask();
// The highest tier of the mask.
IsaTier detected_body_tier();
// The tier byte when its bit is in the mask, else the detected tier.
IsaTier effective_tier(uint8_t tier_byte);

// Processor facts the bodies without a tier byte read.
bool body_has_avx2();       // AVX2 and FMA
bool body_has_avx512bw();   // AVX2, AVX-512 F and BW
bool body_has_avx512bwvl(); // AVX-512 F, BW and VL: the group quantiser

// TALVO_CPU_DISABLE_INT4_SIMD, read once per process: off for any trimmed
// text but "" and "0".
bool int4_simd_enabled();
bool int4_simd_switch_on(const std::optional<std::string>& raw);

// A scale list read as f32 whatever its stored type.
struct ScaleView {
  gemm::BlockScaleView view;
  float get(uint64_t index) const {
    if (view.kind == gemm::BlockScaleKind::F32) {
      DOVRA_ASSERT(index < view.len, "scale index out of range");
      return static_cast<const float*>(view.data)[index];
    }
    return gemm::block_scale_at(view, index);
  }
  static ScaleView of(std::span<const float> s) {
    return ScaleView{{gemm::BlockScaleKind::F32, s.data(), s.size()}};
  }
};

// A body's slice check: [first, first + count) must lie inside `len`.
inline void check_span(uint64_t first, uint64_t count, uint64_t len, const char* what) {
  DOVRA_ASSERT(first <= len && count <= len - first, what);
}

// The offset s * z of block `index` (column * k_blocks + block) of an 8-bit
// body: the given offsets, or, with none given, one f32 product of the scale
// and the block's zero-point byte (128 without zero points), which is how
// prepared offsets are formed.
inline float u8_block_offset(std::span<const float> offsets, std::span<const float> scales,
                             std::span<const uint8_t> zero_points, uint64_t index) {
  if (!offsets.empty()) return offsets[index];
  return scales[index] * (zero_points.empty() ? 128.0f : static_cast<float>(zero_points[index]));
}

// Where an 8-bit body finds block i of column n. Rows (tiled_n = 0): the
// weights at n * K + i * bs, the scale and zero point at n * k_blocks + i.
// Tiles of eight rows over tiled_n columns (the u8 prepack): tile t = n / 8,
// of width w = min(8, tiled_n - 8t), starts at 8t * K bytes and 8t * k_blocks
// values and holds, block after block, the w columns' bytes of the block
// (column c of the tile at c times the block's length) and their w scales
// and zero points, so eight columns read one stream. `tile` is where the
// column's tile starts (bytes) and `tile_bytes` how long it is.
struct U8BlockAt {
  uint64_t weights = 0;
  uint64_t index = 0;
};
inline U8BlockAt u8_block_at(uint64_t n, uint64_t i, uint64_t k, uint64_t bs, uint64_t k_blocks,
                             uint64_t tiled_n) {
  if (tiled_n == 0) return {n * k + i * bs, n * k_blocks + i};
  const uint64_t t = n / 8, c = n % 8, w = tiled_n - 8 * t < 8 ? tiled_n - 8 * t : 8;
  const uint64_t len = k - i * bs < bs ? k - i * bs : bs;
  return {8 * t * k + i * w * bs + c * len, 8 * t * k_blocks + i * w + c};
}

// How an eight-column pass takes a range of `count` columns from `first`:
// `lead` columns one by one up to a tile's first column (none over rows),
// then `eights` columns of whole tiles (or whole eights over rows), the rest
// one by one.
struct EightColumnSplit {
  uint64_t lead = 0;
  uint64_t eights = 0;
};
inline EightColumnSplit eight_column_split(uint64_t first, uint64_t count, uint64_t tiled_n) {
  if (tiled_n == 0) return {0, count / 8 * 8};
  EightColumnSplit s;
  s.lead = (8 - first % 8) % 8 < count ? (8 - first % 8) % 8 : count;
  const uint64_t end = first + count < tiled_n / 8 * 8 ? first + count : tiled_n / 8 * 8;
  if (end > first + s.lead) s.eights = (end - first - s.lead) / 8 * 8;
  return s;
}

// The check of an 8-bit body for column n: its weights (its row, or its
// tile), scales and offsets or zero points lie inside the spans.
inline void check_u8_column(uint64_t n, uint64_t k, uint64_t k_blocks, uint64_t tiled_n,
                            uint64_t weights, uint64_t scales, std::span<const float> offsets,
                            std::span<const uint8_t> zero_points, const char* what) {
  uint64_t first = n, count = 1;
  if (tiled_n != 0) {
    DOVRA_ASSERT(n < tiled_n, what);
    first = n / 8 * 8;
    count = tiled_n - first < 8 ? tiled_n - first : 8;
  }
  check_span(first * k, count * k, weights, what);
  check_span(first * k_blocks, count * k_blocks, scales, what);
  if (!offsets.empty()) check_span(first * k_blocks, count * k_blocks, offsets.size(), what);
  if (!zero_points.empty()) check_span(first * k_blocks, count * k_blocks, zero_points.size(), what);
}

// How many positions of block i lie below k (0 past the end).
inline uint64_t block_valid(uint64_t i, uint64_t bs, uint64_t k) {
  const uint64_t start = i * bs;
  if (start >= k) return 0;
  return k - start < bs ? k - start : bs;
}

// The zero point of block i from a column's packed 4-bit row; 8 without.
inline uint8_t int4_zero_point(const uint8_t* zp_row, uint64_t i) {
  if (zp_row == nullptr) return 8;
  const uint8_t byte = zp_row[i / 2];
  return i % 2 == 0 ? (byte & 0x0F) : (byte >> 4);
}

// A row of a tier's kernels: the last row whose tier the effective tier
// reaches is taken.
template <class Fn>
struct TierVariant {
  std::string_view name;
  IsaTier tier;
  Fn fn;
};

template <class Fn, size_t N>
const TierVariant<Fn>& pick_tier_variant(const TierVariant<Fn> (&table)[N], IsaTier tier) {
  const TierVariant<Fn>* best = &table[0];
  for (const auto& v : table)
    if (v.tier <= tier) best = &v;
  return *best;
}

}  // namespace dovra::ep_cpu::nbits
