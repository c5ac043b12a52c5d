#include "dovra-ep-cpu/kernels/matmul_nbits/f32_bodies.hpp"

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

// Scales [first, first + count) of a list, as a list of their own.
gemm::BlockScaleView column_scales(const gemm::BlockScaleView& v, uint64_t first, uint64_t count) {
  check_span(first, count, v.len, "gemv_int4_f32_rows: scales out of range");
  const uint64_t width = v.kind == gemm::BlockScaleKind::F32 ? 4 : 2;
  return gemm::BlockScaleView{v.kind, static_cast<const uint8_t*>(v.data) + first * width, count};
}

const TierVariant<Int4ColumnFn> kInt4F32Columns[] = {
    {"u4_f32_column__scalar", IsaTier::Scalar, int4_f32_column_scalar},
    {"u4_f32_column__avx2", IsaTier::Avx2, int4_f32_column_avx2},
    {"u4_f32_column__avx512", IsaTier::Avx512Vnni, int4_f32_column_avx512},
};

}  // namespace

float int4_f32_column_scalar(const Int4F32Env& env, const uint8_t* row, const uint8_t* zp,
                             float acc) {
  return int4_f32_column<nullptr>(env, row, zp, acc);
}

float int4_f32_block_dot_scalar(const uint8_t* bytes, const float* x, uint64_t valid) {
  float d = 0.0f;
  for (uint64_t b = 0; 2 * b < valid; ++b) {
    d += static_cast<float>(bytes[b] & 0x0F) * x[2 * b];
    if (2 * b + 1 < valid) d += static_cast<float>(bytes[b] >> 4) * x[2 * b + 1];
  }
  return d;
}

float int4_f32_block_dot_lanes8(const uint8_t* bytes, const float* x, uint64_t bs) {
  float acc[8] = {};
  int4_f32_group_fmas<8>(bytes, x, bs, acc);
  return fold_lanes8(acc);
}

float int4_f32_block_dot_lanes16(const uint8_t* bytes, const float* x, uint64_t bs) {
  float acc[16] = {};
  int4_f32_group_fmas<16>(bytes, x, bs, acc);
  float m[8], h[4];
  for (int j = 0; j < 8; ++j) m[j] = acc[j] + acc[j + 8];
  for (int j = 0; j < 4; ++j) h[j] = m[j] + m[j + 4];
  return (h[0] + h[2]) + (h[1] + h[3]);
}

void gemv_int4_f32_rows(const Int4F32Env& env, uint64_t first_column, float* out,
                        uint64_t count) {
  if (count == 0) return;
  const IsaTier tier = int4_simd_enabled() ? effective_tier(env.tier) : IsaTier::Scalar;
  const Int4ColumnFn column = pick_tier_variant(kInt4F32Columns, tier).fn;
  check_span(0, env.k, env.x.size(), "gemv_int4_f32_rows: activation shorter than K");
  check_span(0, env.k_blocks, env.xsum.size(), "gemv_int4_f32_rows: one xsum per block");
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first_column + c;
    check_span(n * env.row_bytes, env.row_bytes, env.weights.size(),
               "gemv_int4_f32_rows: weight row out of range");
    const uint8_t* zp = nullptr;
    if (!env.zero_points.empty()) {
      check_span(n * env.zp_row_bytes, env.zp_row_bytes, env.zero_points.size(),
                 "gemv_int4_f32_rows: zero-point row out of range");
      zp = env.zero_points.data() + n * env.zp_row_bytes;
    }
    float acc = 0.0f;
    if (!env.bias.empty()) {
      check_span(n, 1, env.bias.size(), "gemv_int4_f32_rows: bias out of range");
      acc = env.bias[n];
    }
    // The column's scales as a view of their own, so its blocks index from 0.
    Int4F32Env col = env;
    col.scales.view = column_scales(env.scales.view, n * env.k_blocks, env.k_blocks);
    out[c] = column(col, env.weights.data() + n * env.row_bytes, zp, acc);
  }
}

namespace {

// gemv_u8_f32_rows in plain C++ for any range.
void u8_f32_columns(const U8F32Env& env, uint64_t first_column, float* out, uint64_t count) {
  // The columns of one tile go block by block together, so the tile is read
  // front to back once; each column still adds its blocks in order.
  for (uint64_t c0 = 0; c0 < count;) {
    const uint64_t n0 = first_column + c0;
    const uint64_t width = env.tiled_n == 0 ? 1 : std::min<uint64_t>(count - c0, 8 - n0 % 8);
    for (uint64_t c = 0; c < width; ++c)
      check_u8_column(n0 + c, env.k, env.k_blocks, env.tiled_n, env.weights.size(), env.scales.size(),
                      env.offsets, env.zero_points, "gemv_u8_f32_rows: column out of range");
    // u8_block_at for these columns, stepped: block i of the group's column
    // c at weights + i * step + (lane + c) * len, values index + i * values_step + c.
    const U8BlockAt at0 = u8_block_at(n0, 0, env.k, env.bs, env.k_blocks, env.tiled_n);
    const uint64_t lane = env.tiled_n == 0 ? 0 : n0 % 8;
    const uint64_t tile_w = env.tiled_n == 0 ? 1 : std::min<uint64_t>(8, env.tiled_n - n0 / 8 * 8);
    const uint64_t weights0 = at0.weights - lane * std::min(env.bs, env.k);
    const uint64_t step = tile_w * env.bs;
    float acc[8] = {};
    for (uint64_t i = 0; i < env.k_blocks; ++i) {
      const uint64_t start = i * env.bs;
      const uint64_t len = block_valid(i, env.bs, env.k);
      for (uint64_t c = 0; c < width; ++c) {
        const uint64_t index = at0.index + i * tile_w + c;
        const uint8_t* w = env.weights.data() + weights0 + i * step + (lane + c) * len;
        const float dot = lane16_dot(w, env.x.data() + start, len);
        const float scaled = dot * env.scales[index];
        const float off = u8_block_offset(env.offsets, env.scales, env.zero_points, index) * env.xsum[i];
        acc[c] += scaled - off;
      }
    }
    std::copy(acc, acc + width, out + c0);
    c0 += width;
  }
}

}  // namespace

void gemv_u8_f32_rows(const U8F32Env& env, uint64_t first_column, float* out, uint64_t count) {
  if (count == 0) return;
  check_span(0, env.k, env.x.size(), "gemv_u8_f32_rows: activation shorter than K");
  check_span(0, env.k_blocks, env.xsum.size(), "gemv_u8_f32_rows: one xsum per block");
  EightColumnSplit split;
  if (env.tiled_n != 0 && body_has_avx2()) split = eight_column_split(first_column, count, env.tiled_n);
  u8_f32_columns(env, first_column, out, split.lead);
  if (split.eights != 0) {
    const uint64_t last = first_column + split.lead + split.eights - 1;
    check_u8_column(last, env.k, env.k_blocks, env.tiled_n, env.weights.size(), env.scales.size(),
                    env.offsets, env.zero_points, "gemv_u8_f32_rows: column out of range");
    gemv_u8_f32_tiles_avx2(env, first_column + split.lead, out + split.lead, split.eights);
  }
  const uint64_t done = split.lead + split.eights;
  u8_f32_columns(env, first_column + done, out + done, count - done);
}

void gemv_nbits_f32_rows(const NbitsF32Env& env, uint64_t first_column, float* out,
                         uint64_t count) {
  if (count == 0) return;
  DOVRA_ASSERT(env.bits != 0 && 8 % env.bits == 0, "gemv_nbits_f32_rows: width must divide 8");
  const uint64_t e = 8 / env.bits;
  const uint64_t block_bytes = env.bits * env.bs / 8;
  const uint8_t mask = static_cast<uint8_t>((1u << env.bits) - 1);
  check_span(0, env.k, env.x.size(), "gemv_nbits_f32_rows: activation shorter than K");
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first_column + c;
    check_span(n * env.row_bytes, env.row_bytes, env.weights.size(),
               "gemv_nbits_f32_rows: weight row out of range");
    check_span(n * env.k_blocks, env.k_blocks, env.scales.size(), "gemv_nbits_f32_rows: scales");
    const uint8_t* row = env.weights.data() + n * env.row_bytes;
    const uint8_t* zp = nullptr;
    if (!env.zero_points.empty()) {
      check_span(n * env.zp_row_bytes, env.zp_row_bytes, env.zero_points.size(),
                 "gemv_nbits_f32_rows: zero-point row out of range");
      zp = env.zero_points.data() + n * env.zp_row_bytes;
    }
    float acc = 0.0f;
    for (uint64_t i = 0; i < env.k_blocks; ++i) {
      const float s = env.scales[n * env.k_blocks + i];
      const float z = static_cast<float>(zp != nullptr ? packed_code(zp, i, env.bits)
                                                       : 1u << (env.bits - 1));
      const uint64_t valid = block_valid(i, env.bs, env.k);
      DOVRA_ASSERT((i + 1) * block_bytes <= env.row_bytes, "gemv_nbits_f32_rows: block past row");
      for (uint64_t j = 0; j < block_bytes && e * j < valid; ++j) {
        const uint8_t byte = row[i * block_bytes + j];
        const uint64_t elems = std::min(e, valid - e * j);
        for (uint64_t t = 0; t < elems; ++t) {
          const float q = static_cast<float>((byte >> (env.bits * t)) & mask);
          const float w = (q - z) * s;
          acc += w * env.x[i * env.bs + e * j + t];
        }
      }
    }
    out[c] = acc;
  }
}

void gemv_f32_rows(const F32RowsEnv& env, uint64_t first_column, float* out, uint64_t count) {
  if (count == 0) return;
  DOVRA_ASSERT(env.k != 0, "gemv_f32_rows: K must not be zero");
  check_span(0, env.k, env.x.size(), "gemv_f32_rows: activation shorter than K");
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first_column + c;
    check_span(n * env.k, env.k, env.rows.size(), "gemv_f32_rows: row out of range");
    out[c] = lane16_dot(env.rows.data() + n * env.k, env.x.data(), env.k);
  }
}

}  // namespace dovra::ep_cpu::nbits
