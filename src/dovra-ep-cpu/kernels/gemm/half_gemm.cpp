#include "dovra-ep-cpu/kernels/gemm/half_gemm.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

constexpr uint64_t kKc = 128;
constexpr uint64_t kNc = 64;
constexpr uint64_t kMaxRowBlock = 64;
constexpr uint64_t kHalfGemmParallelMinWork = uint64_t{1} << 20;

const HalfGemmVariant kHalfGemmVariants[] = {
    {"f16_gemm__scalar", support::IsaTier::Scalar, half_gemm_tile__scalar, f16_to_f32__scalar,
     bf16_to_f32__scalar},
    {"f16_gemm__avx2", support::IsaTier::Avx2, half_gemm_tile__avx2, f16_to_f32__avx2,
     bf16_to_f32__avx2},
};

struct ChunkContext {
  const HalfGemmVariant& v;
  bool is_bf16;
  const HalfOperand& a;
  const HalfOperand& b;
  uint64_t k, n;
};

void check_half_index(uint64_t index, uint64_t len, const char* what) { DOVRA_ASSERT(index < len, what); }

void widen_run(const ChunkContext& cx, const uint16_t* src, float* dst, uint64_t count) {
  (cx.is_bf16 ? cx.v.widen_bf16 : cx.v.widen_f16)(src, dst, count);
}

float widen_one(bool is_bf16, uint16_t h) {
  return is_bf16 ? bf16_to_f32_value(h) : f16_to_f32_value(h);
}

void pack_a(const ChunkContext& cx, std::vector<float>& panel, uint64_t r0, uint64_t rows,
            uint64_t kb, uint64_t kc) {
  const HalfOperand& a = cx.a;
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t first = (r0 + r) * a.row_stride + kb * a.col_stride;
    uint64_t last = first + (kc - 1) * a.col_stride;
    check_half_index(last, a.len, "half GEMM: A index out of range");
    if (a.col_stride == 1) {
      widen_run(cx, a.data + first, panel.data() + r * kc, kc);
    } else {
      for (uint64_t t = 0; t < kc; ++t)
        panel[r * kc + t] = widen_one(cx.is_bf16, a.data[first + t * a.col_stride]);
    }
  }
}

void pack_b(const ChunkContext& cx, std::vector<float>& panel, std::vector<float>& columns,
            uint64_t kb, uint64_t kc, uint64_t nb, uint64_t nc) {
  const HalfOperand& b = cx.b;
  if (b.row_stride == 1 && b.col_stride != 1) {
    // B stored as its transpose: each column's kc values are contiguous.
    for (uint64_t g = 0; g < nc; g += 4) {
      uint64_t group = std::min<uint64_t>(4, nc - g);
      for (uint64_t c = 0; c < group; ++c) {
        uint64_t first = kb + (nb + g + c) * b.col_stride;
        check_half_index(first + kc - 1, b.len, "half GEMM: B index out of range");
        widen_run(cx, b.data + first, columns.data() + c * kc, kc);
      }
      for (uint64_t t = 0; t < kc; ++t)
        for (uint64_t c = 0; c < group; ++c) panel[t * nc + g + c] = columns[c * kc + t];
    }
    return;
  }
  for (uint64_t t = 0; t < kc; ++t) {
    uint64_t first = (kb + t) * b.row_stride + nb * b.col_stride;
    check_half_index(first + (nc - 1) * b.col_stride, b.len, "half GEMM: B index out of range");
    if (b.col_stride == 1) {
      widen_run(cx, b.data + first, panel.data() + t * nc, nc);
    } else {
      for (uint64_t j = 0; j < nc; ++j)
        panel[t * nc + j] = widen_one(cx.is_bf16, b.data[first + j * b.col_stride]);
    }
  }
}

void run_chunk(const ChunkContext& cx, uint64_t r0, float* out, uint64_t rows) {
  if (cx.k == 0 || rows == 0) return;
  std::vector<float> a_panel(rows * kKc), b_panel(kKc * kNc), columns(4 * kKc);
  for (uint64_t kb = 0; kb < cx.k; kb += kKc) {
    uint64_t kc = std::min(kKc, cx.k - kb);
    pack_a(cx, a_panel, r0, rows, kb, kc);
    for (uint64_t nb = 0; nb < cx.n; nb += kNc) {
      uint64_t nc = std::min(kNc, cx.n - nb);
      pack_b(cx, b_panel, columns, kb, kc, nb, nc);
      for (uint64_t r = 0; r < rows; r += 4) {
        uint64_t tile_rows = std::min<uint64_t>(4, rows - r);
        for (uint64_t c = 0; c < nc; c += 8) {
          uint64_t w = std::min<uint64_t>(8, nc - c);
          HalfTile tile{a_panel.data(), b_panel.data(), out + r * cx.n + nb + c, cx.n, kc, nc,
                        r, c, tile_rows, w};
          (w == 8 ? cx.v.tile : half_gemm_tile__scalar)(tile);
        }
      }
    }
  }
}

}  // namespace

std::span<const HalfGemmVariant> half_gemm_variants() { return kHalfGemmVariants; }

const HalfGemmVariant& best_half_gemm_variant() {
  return pick_variant(kHalfGemmVariants);
}

void widen_half_slice(bool is_bf16, const uint16_t* src, uint64_t src_len, float* dst,
                      uint64_t dst_len) {
  const HalfGemmVariant& v = best_half_gemm_variant();
  (is_bf16 ? v.widen_bf16 : v.widen_f16)(src, dst, std::min(src_len, dst_len));
}

void half_gemm_tile__scalar(const HalfTile& t) {
  float acc[4][8] = {};
  for (uint64_t s = 0; s < t.kc; ++s)
    for (uint64_t r = 0; r < t.rows; ++r) {
      float a = t.a_panel[(t.tile_row + r) * t.kc + s];
      for (uint64_t j = 0; j < t.width; ++j)
        acc[r][j] = acc[r][j] + a * t.b_panel[s * t.nc + t.tile_col + j];
    }
  for (uint64_t r = 0; r < t.rows; ++r)
    for (uint64_t j = 0; j < t.width; ++j) t.out[r * t.n + j] += acc[r][j];
}

void half_gemm_with(const HalfGemmVariant& v, bool is_bf16, const HalfOperand& a,
                    const HalfOperand& b, float* out, uint64_t out_len, uint64_t m, uint64_t k,
                    uint64_t n) {
  if (m == 0 || n == 0) return;
  DOVRA_ASSERT(out_len == checked_size_mul(m, n), "half GEMM: output length differs from m*n");
  std::fill(out, out + out_len, 0.0f);
  uint64_t threads = pool_threads();
  uint64_t c = div_ceil(m, saturating_mul(2, threads));
  uint64_t parallel_block = c < 2 ? 1 : (std::min(c, kMaxRowBlock) + 3) / 4 * 4;
  bool parallel = threads >= 2 && saturating_mul(saturating_mul(m, k), n) >= kHalfGemmParallelMinWork &&
                  div_ceil(m, parallel_block) >= 2;
  uint64_t row_block = parallel ? parallel_block : std::min(m, kMaxRowBlock);
  ChunkContext cx{v, is_bf16, a, b, k, n};
  auto chunk = [&](uint64_t i) {
    uint64_t r0 = i * row_block;
    run_chunk(cx, r0, out + r0 * n, std::min(row_block, m - r0));
  };
  uint64_t chunks = div_ceil(m, row_block);
  if (parallel) {
    pool_for(chunks, chunk);
  } else {
    for (uint64_t i = 0; i < chunks; ++i) chunk(i);
  }
}

void half_gemm(bool is_bf16, const HalfOperand& a, const HalfOperand& b, float* out,
               uint64_t out_len, uint64_t m, uint64_t k, uint64_t n) {
  half_gemm_with(best_half_gemm_variant(), is_bf16, a, b, out, out_len, m, k, n);
}

}  // namespace dovra::ep_cpu::gemm
