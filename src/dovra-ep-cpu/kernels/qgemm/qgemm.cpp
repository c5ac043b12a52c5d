// The integer product's front (row sums, zero-point correction), its task
// planner and the scalar body.
#include "dovra-ep-cpu/kernels/qgemm/qgemm.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/quantization/quantize_runs.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu::qgemm {
namespace {

using gemm::div_ceil;

const QgemmVariant kVariants[] = {
    {"i8_qgemm__scalar", support::IsaTier::Scalar, &i8_qgemm__scalar, &i32_requantize__scalar},
    {"i8_qgemm__avx2", support::IsaTier::Avx2, &i8_qgemm__avx2, &i32_requantize__avx2},
};

inline int32_t value_at(const QgemmMatrix& x, uint64_t i) {
  return x.is_signed ? static_cast<int32_t>(static_cast<int8_t>(x.data[i]))
                     : static_cast<int32_t>(x.data[i]);
}

// Sums wrap modulo 2^32: they are formed in unsigned arithmetic.
inline int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }

void scalar_row(const CentredProduct& p, uint64_t row) {
  uint32_t* acc = reinterpret_cast<uint32_t*>(p.acc) + row * p.n;
  const int32_t za = p.za[row];
  for (uint64_t kk = 0; kk < p.k; ++kk) {
    const int32_t av = value_at(p.a, row * p.k + kk) - za;
    if (av == 0) continue;
    const uint32_t au = static_cast<uint32_t>(av);
    const uint64_t base = kk * p.n;
    for (uint64_t c = 0; c < p.n; ++c)
      acc[c] += au * static_cast<uint32_t>(value_at(p.b, base + c));
  }
}

}  // namespace

std::span<const QgemmVariant> qgemm_variants() { return kVariants; }

void i8_qgemm__scalar(const CentredProduct& p) {
  const uint64_t work = gemm::saturating_mul(gemm::saturating_mul(p.m, p.n), p.k);
  if (p.m >= 2 && gemm::pool_threads() >= 2 && work >= 65536) {
    gemm::pool_for(p.m, [&](uint64_t row) { scalar_row(p, row); });
    return;
  }
  for (uint64_t row = 0; row < p.m; ++row) scalar_row(p, row);
}

void i32_requantize__scalar(const RequantRow& row, uint8_t* out) {
  const quantization::ByteClamp clamp = quantization::byte_clamp(row.is_signed, row.zero_point);
  for (uint64_t c = 0; c < row.n; ++c) {
    float r = std::nearbyint(static_cast<float>(row.acc[c]) * row.multiplier[c]);
    if (std::isnan(r)) r = 0.0f;
    out[c] = static_cast<uint8_t>(static_cast<int32_t>(std::clamp(r, clamp.lo, clamp.hi)) + row.zero_point);
  }
}

void requantize_row(const RequantRow& row, uint8_t* out) {
  pick_variant(kVariants).requantize(row, out);
}

QgemmTaskPlan plan_qgemm(uint64_t m, uint64_t k, uint64_t n, uint64_t threads,
                         uint64_t fused_rows) {
  const uint64_t work = gemm::saturating_mul(gemm::saturating_mul(m, n), k);
  const bool small = work <= 65535;
  QgemmTaskPlan plan;
  auto whole_fused = [&] {
    plan.fused = true;
    plan.tile_width = n;
  };
  auto packed = [&](uint64_t row_chunks, bool parallel) {
    plan.fused = false;
    plan.tile_width = 256;
    plan.row_chunks = row_chunks;
    plan.parallel = parallel;
  };
  if (m <= 4) {
    whole_fused();
    if (threads >= 2 && !small) {
      const uint64_t per_thread = div_ceil(div_ceil(n, threads), 64) * 64;
      plan.tile_width = std::max<uint64_t>(64, per_thread);
      plan.parallel = true;
    }
  } else if (threads >= 2 && !small) {
    const uint64_t tiles = div_ceil(n, 256);
    packed(std::clamp<uint64_t>(div_ceil(threads, tiles), 1, div_ceil(m, 4)), true);
  } else if (m <= fused_rows) {
    whole_fused();
  } else {
    packed(1, false);
  }
  plan.tile_width = std::max<uint64_t>(plan.tile_width, 1);
  plan.col_tiles = div_ceil(n, plan.tile_width);
  plan.rows_per_task = div_ceil(div_ceil(m, plan.row_chunks), 4) * 4;
  return plan;
}

void qgemm_accumulate(QgemmMatrix a, QgemmMatrix b, std::span<const int32_t> za,
                      std::span<const int32_t> zb, uint64_t m, uint64_t k, uint64_t n,
                      std::span<int32_t> acc) {
  if (m == 0 || k == 0) return;
  std::vector<int32_t> rowsum(m);
  for (uint64_t row = 0; row < m; ++row) {
    uint32_t s = 0;
    for (uint64_t kk = 0; kk < k; ++kk)
      s += static_cast<uint32_t>(value_at(a, row * k + kk) - za[row]);
    rowsum[row] = wrap(s);
  }
  const CentredProduct product{a, b, za, m, k, n, acc.data()};
  pick_variant(kVariants).run(product);
  const uint64_t corrected = std::min<uint64_t>(n, zb.size());
  for (uint64_t row = 0; row < m; ++row) {
    if (rowsum[row] == 0) continue;
    const uint32_t rs = static_cast<uint32_t>(rowsum[row]);
    uint32_t* out = reinterpret_cast<uint32_t*>(acc.data()) + row * n;
    for (uint64_t c = 0; c < corrected; ++c) out[c] -= rs * static_cast<uint32_t>(zb[c]);
  }
}

}  // namespace dovra::ep_cpu::qgemm
