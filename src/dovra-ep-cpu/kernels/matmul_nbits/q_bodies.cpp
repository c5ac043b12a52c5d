#include "dovra-ep-cpu/kernels/matmul_nbits/q_bodies.hpp"

#include <algorithm>

namespace dovra::ep_cpu::nbits {
namespace {

// Sixteen weight bytes of a block as the deinterleaved layout pairs them:
// low nibbles of bytes 0-15, then high nibbles, each minus 8.
void signed_codes32(const uint8_t* bytes, int32_t* codes) {
  for (int b = 0; b < 16; ++b) {
    codes[b] = (bytes[b] & 0x0F) - 8;
    codes[16 + b] = (bytes[b] >> 4) - 8;
  }
}

// Lane j of a block: sum over positions 4j .. 4j + 3 of (code - 8) * a.
void block_lanes8(const uint8_t* bytes, const int8_t* a, int32_t* lanes) {
  int32_t codes[32];
  signed_codes32(bytes, codes);
  for (int j = 0; j < 8; ++j) {
    lanes[j] = 0;
    for (int t = 4 * j; t < 4 * j + 4; ++t) lanes[j] += codes[t] * a[t];
  }
}

float sum_in_order(const float* v, int n) {
  float s = v[0];
  for (int j = 1; j < n; ++j) s += v[j];
  return s;
}

const TierVariant<U8I8Dot> kU8I8Dots[] = {
    {"u8i8_block_dot__scalar", IsaTier::Scalar, dot_u8_i8_scalar},
    {"u8i8_block_dot__avx2", IsaTier::Avx2, dot_u8_i8_avx2},
    {"u8i8_block_dot__avxvnni", IsaTier::AvxVnni, dot_u8_i8_avxvnni},
    {"u8i8_block_dot__avx512vnni", IsaTier::Avx512Vnni, dot_u8_i8_avx512vnni},
};

using RowDot = float (*)(const Int4Q8Row&);

// The tier-2 and tier-3 kernels, or their twins where the processor lacks
// the tier: the codes were laid out for that tier, so the natural-order
// scalar path would read them wrongly.
RowDot int4_q8_vector_dot(uint8_t tier_byte) {
  const bool supported = supported_tier_mask() >> std::min<uint8_t>(tier_byte, 3) & 1;
  if (tier_byte == 2) return supported ? int4_q8_row_dot_avxvnni : int4_q8_row_dot_lanes8;
  return supported ? int4_q8_row_dot_avx512vnni : int4_q8_row_dot_lanes16;
}

}  // namespace

float int4_q8_row_dot_scalar(const Int4Q8Row& row, uint64_t bs) {
  float acc = 0.0f;
  const uint64_t bytes = bs / 2;
  for (uint64_t j = 0; j < row.k_blocks; ++j) {
    const uint8_t* w = row.weights + j * bytes;
    const int8_t* a = row.codes + j * bs;
    int32_t f = 0;
    for (uint64_t b = 0; b < bytes; ++b)
      f += ((w[b] & 0x0F) - 8) * a[2 * b] + ((w[b] >> 4) - 8) * a[2 * b + 1];
    acc += (row.wscales[j] * row.ascales[j]) * static_cast<float>(f);
  }
  return acc;
}

float int4_q8_row_dot_lanes8(const Int4Q8Row& row) {
  float acc[2][8] = {};
  for (uint64_t j = 0; j < row.k_blocks; ++j) {
    int32_t lanes[8];
    block_lanes8(row.weights + 16 * j, row.codes + 32 * j, lanes);
    const float s = row.wscales[j] * row.ascales[j];
    for (int l = 0; l < 8; ++l) acc[j % 2][l] += static_cast<float>(lanes[l]) * s;
  }
  float sum[8];
  for (int l = 0; l < 8; ++l) sum[l] = acc[0][l] + acc[1][l];
  return sum_in_order(sum, 8);
}

float int4_q8_row_dot_lanes16(const Int4Q8Row& row) {
  const uint64_t pairs = row.k_blocks / 2;
  float acc[4][16] = {};
  for (uint64_t p = 0; p < pairs; ++p) {
    // Pairs of whole four-pair steps use accumulator p % 4; later ones the first.
    const uint64_t slot = p < pairs / 4 * 4 ? p % 4 : 0;
    for (int half = 0; half < 2; ++half) {
      const uint64_t j = 2 * p + half;
      int32_t lanes[8];
      block_lanes8(row.weights + 16 * j, row.codes + 32 * j, lanes);
      const float s = row.wscales[j] * row.ascales[j];
      for (int l = 0; l < 8; ++l) acc[slot][8 * half + l] += static_cast<float>(lanes[l]) * s;
    }
  }
  float v[16];
  for (int l = 0; l < 16; ++l) v[l] = (acc[3][l] + acc[2][l]) + (acc[1][l] + acc[0][l]);
  for (int w = 8; w >= 1; w /= 2)
    for (int l = 0; l < w; ++l) v[l] = v[l] + v[l + w];
  float result = v[0];
  if (row.k_blocks % 2 == 1) {
    const uint64_t j = row.k_blocks - 1;
    int32_t lanes[8];
    block_lanes8(row.weights + 16 * j, row.codes + 32 * j, lanes);
    const float s = row.wscales[j] * row.ascales[j];
    float scaled[8];
    for (int l = 0; l < 8; ++l) scaled[l] = static_cast<float>(lanes[l]) * s;
    result += sum_in_order(scaled, 8);
  }
  return result;
}

void gemv_int4_q8_rows(const Int4Q8Env& env, uint64_t first_column, float* out, uint64_t count) {
  if (count == 0) return;
  const uint64_t padded = env.k_blocks * env.bs;
  check_span(0, padded, env.codes.size(), "gemv_int4_q8_rows: codes shorter than the blocks");
  check_span(0, env.k_blocks, env.ascales.size(), "gemv_int4_q8_rows: one scale per block");
  const bool vector = env.tier >= 2;
  if (vector) {
    DOVRA_ASSERT(env.bs == 32, "gemv_int4_q8_rows: the vector tiers take blocks of 32");
    if (env.tier >= 3)
      check_span(0, padded / 4, env.corrections.size(), "gemv_int4_q8_rows: corrections");
  }
  const RowDot dot = vector ? int4_q8_vector_dot(env.tier) : nullptr;
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first_column + c;
    check_span(n * env.row_bytes, env.row_bytes, env.weights.size(),
               "gemv_int4_q8_rows: weight row out of range");
    DOVRA_ASSERT(env.k_blocks * env.bs / 2 <= env.row_bytes, "gemv_int4_q8_rows: short row");
    check_span(n * env.k_blocks, env.k_blocks, env.scales.size(), "gemv_int4_q8_rows: scales");
    const Int4Q8Row row{env.weights.data() + n * env.row_bytes, env.scales.data() + n * env.k_blocks,
                        env.codes.data(), env.ascales.data(), env.corrections.data(), env.k_blocks};
    out[c] = vector ? dot(row) : int4_q8_row_dot_scalar(row, env.bs);
  }
}

int32_t dot_u8_i8_scalar(const uint8_t* a, const int8_t* w, uint64_t len) {
  int32_t sum = 0;
  uint64_t t = 0;
  for (; t + 8 <= len; t += 8)
    for (int l = 0; l < 8; ++l) sum += int32_t{a[t + l]} * w[t + l];
  for (; t < len; ++t) sum += int32_t{a[t]} * w[t];
  return sum;
}

U8I8Dot u8_i8_dot_for(IsaTier tier) { return pick_tier_variant(kU8I8Dots, tier).fn; }

void gemv_i8_u8_rows(const I8U8Env& env, uint64_t first_column, float* out, uint64_t count) {
  // One row is a group of one: the same dots and the same chain per output.
  gemv_i8_u8_row_group(I8U8RowGroup{std::span<const I8U8Env>(&env, 1), std::span<float* const>(&out, 1)},
                       first_column, count);
}

void gemv_i8_u8_row_group(const I8U8RowGroup& group, uint64_t first_column, uint64_t count) {
  const std::span<const I8U8Env> rows = group.rows;
  DOVRA_ASSERT(!rows.empty() && rows.size() <= kI8U8RowGroup && group.outs.size() == rows.size(),
               "gemv_i8_u8_row_group: one output per row, at most four rows");
  if (count == 0) return;
  const I8U8Env& e = rows[0];
  const U8I8Dot dot = u8_i8_dot_for(effective_tier(e.tier));
  const uint64_t row = e.k_blocks * e.bs, kb = e.k_blocks, bs = e.bs;
  for (const I8U8Env& r : rows) {
    DOVRA_ASSERT(r.weights.data() == e.weights.data() && r.bs == bs && r.k_blocks == kb &&
                     r.tier == e.tier,
                 "gemv_i8_u8_row_group: rows of different weights");
    check_span(0, row, r.codes.size(), "gemv_i8_u8_rows: codes shorter than the blocks");
    check_span(0, kb, r.ascales.size(), "gemv_i8_u8_rows: one scale per block");
  }
  const uint64_t nr = rows.size();
  const uint8_t* codes[kI8U8RowGroup] = {};
  for (uint64_t r = 0; r < nr; ++r) codes[r] = rows[r].codes.data();
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first_column + c;
    check_span(n * row, row, e.weights.size(), "gemv_i8_u8_rows: weight row out of range");
    check_span(n * kb, kb, e.wsums.size(), "gemv_i8_u8_rows: sums");
    check_span(n * kb, kb, e.wscales.size(), "gemv_i8_u8_rows: scales");
    float acc[kI8U8RowGroup] = {};
    for (uint64_t i = 0; i < kb; ++i) {
      const int8_t* w = e.weights.data() + n * row + i * bs;
      const int32_t wsum = e.wsums[n * kb + i];
      const float wscale = e.wscales[n * kb + i];
      for (uint64_t r = 0; r < nr; ++r) {
        const int32_t dot_f = dot(codes[r] + i * bs, w, bs);
        const int32_t g = dot_f - 128 * wsum;
        acc[r] += (rows[r].ascales[i] * wscale) * static_cast<float>(g);
      }
    }
    for (uint64_t r = 0; r < nr; ++r) group.outs[r][c] = acc[r];
  }
}

float dot_u8_q16_groups_scalar(const U8Q16Block& b) {
  float d = 0.0f;
  for (uint64_t start = 0, j = 0; start < b.len; start += b.group, ++j) {
    const uint64_t end = std::min(b.len, start + b.group);
    d += static_cast<float>(u8_q16_sum(b.w, b.a, start, end)) * b.gscales[j];
  }
  return d;
}

float dot_u8_q16_groups_lanes(const U8Q16Block& b, uint64_t chunk) {
  const int lanes = static_cast<int>(chunk / 2);
  float acc[16] = {};
  float tail = 0.0f;
  for (uint64_t start = 0, j = 0; start < b.len; start += b.group, ++j) {
    const uint64_t end = std::min(b.len, start + b.group);
    const float g = b.gscales[j];
    int32_t lane[16] = {};
    uint64_t t = start;
    for (; t + chunk <= end; t += chunk)
      for (int l = 0; l < lanes; ++l)
        lane[l] += int32_t{b.w[t + 2 * l]} * b.a[t + 2 * l] + int32_t{b.w[t + 2 * l + 1]} * b.a[t + 2 * l + 1];
    for (int l = 0; l < lanes; ++l) acc[l] += static_cast<float>(lane[l]) * g;
    if (chunk == 32 && t + 16 <= end) {
      tail += static_cast<float>(u8_q16_sum(b.w, b.a, t, t + 16)) * g;
      t += 16;
    }
    tail += static_cast<float>(u8_q16_sum(b.w, b.a, t, end)) * g;
  }
  return sum_in_order(acc, lanes) + tail;
}

U8Q16Dot u8_q16_dot_for_processor() {
  if (body_has_avx512bw()) return dot_u8_q16_groups_avx512bw;
  if (body_has_avx2()) return dot_u8_q16_groups_avx2;
  return dot_u8_q16_groups_scalar;
}

namespace {

void u8_q16_one_column(const U8Q16Env& env, U8Q16Dot dot, uint64_t n, float* out) {
  check_u8_column(n, env.k, env.k_blocks, env.tiled_n, env.weights.size(), env.scales.size(),
                  env.offsets, env.zero_points, "gemv_u8_q16_rows: column out of range");
  float acc = 0.0f;
  for (uint64_t i = 0; i < env.k_blocks; ++i) {
    const uint64_t begin = i * env.bs;
    const uint64_t end = std::min(env.k, begin + env.bs);
    const U8BlockAt at = u8_block_at(n, i, env.k, env.bs, env.k_blocks, env.tiled_n);
    const U8Q16Block block{env.weights.data() + at.weights, env.codes.data() + begin,
                           env.gscales.data() + begin / env.group, end - begin, env.group};
    const float d = dot(block);
    const float scaled = d * env.scales[at.index];
    acc += scaled - u8_block_offset(env.offsets, env.scales, env.zero_points, at.index) * env.xsum[i];
  }
  *out = acc;
}

}  // namespace

void gemv_u8_q16_rows(const U8Q16Env& env, uint64_t first_column, float* out, uint64_t count) {
  if (count == 0) return;
  DOVRA_ASSERT(env.group != 0 && env.group <= env.bs && env.bs % env.group == 0,
               "gemv_u8_q16_rows: the group must divide the block");
  const U8Q16Dot dot = u8_q16_dot_for_processor();
  check_span(0, env.k, env.codes.size(), "gemv_u8_q16_rows: codes shorter than K");
  check_span(0, (env.k + env.group - 1) / env.group, env.gscales.size(),
             "gemv_u8_q16_rows: one scale per group");
  check_span(0, env.k_blocks, env.xsum.size(), "gemv_u8_q16_rows: one xsum per block");
  // Eight columns at a time on AVX2, from a tile's first column when tiled
  // (the columns before it, and those of a last narrow tile, one by one).
  EightColumnSplit split;
  if (dot == dot_u8_q16_groups_avx2) split = eight_column_split(first_column, count, env.tiled_n);
  const uint64_t lead = split.lead, eights = split.eights;
  for (uint64_t c = 0; c < lead; ++c) u8_q16_one_column(env, dot, first_column + c, out + c);
  if (eights != 0) {
    const uint64_t last = first_column + lead + eights - 1;
    check_u8_column(last, env.k, env.k_blocks, env.tiled_n, env.weights.size(), env.scales.size(),
                    env.offsets, env.zero_points, "gemv_u8_q16_rows: column out of range");
    gemv_u8_q16_eight_columns_avx2(env, first_column + lead, out + lead, eights);
  }
  for (uint64_t c = lead + eights; c < count; ++c) u8_q16_one_column(env, dot, first_column + c, out + c);
}

}  // namespace dovra::ep_cpu::nbits
