// The integer product against int64 products taken modulo 2^32: the scalar
// body, the AVX2 body under its own plan and forced into the fused and the
// packed forms, every sign mix, tails, K = 0 and extreme zero points; the
// task planner's table; requantisation bodies against each other.
#include "dovra-ep-cpu/kernels/qgemm/qgemm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace dovra::ep_cpu::qgemm {
namespace {

struct Case {
  uint64_t m, k, n;
  bool a_signed, b_signed;
  int32_t za, zb;  // zero points at the type limits, or random when 999
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

int32_t as_value(uint8_t b, bool is_signed) { return is_signed ? static_cast<int8_t>(b) : b; }

std::vector<int32_t> zero_points(std::mt19937& rng, uint64_t n, int32_t fixed, bool is_signed) {
  std::vector<int32_t> z(n, fixed);
  if (fixed == 999)
    for (auto& v : z) v = as_value(static_cast<uint8_t>(rng()), is_signed);
  return z;
}

// acc + sum (a - za)(b - zb), in int64 then wrapped to 32 bits.
std::vector<int32_t> reference(const Case& c, const std::vector<uint8_t>& a,
                               const std::vector<uint8_t>& b, const std::vector<int32_t>& za,
                               const std::vector<int32_t>& zb, const std::vector<int32_t>& acc) {
  std::vector<int32_t> out(acc);
  for (uint64_t m = 0; m < c.m; ++m)
    for (uint64_t n = 0; n < c.n; ++n) {
      int64_t s = acc[m * c.n + n];
      for (uint64_t k = 0; k < c.k; ++k)
        s += int64_t{as_value(a[m * c.k + k], c.a_signed) - za[m]} *
             (as_value(b[k * c.n + n], c.b_signed) - zb[n]);
      out[m * c.n + n] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
    }
  return out;
}

const Case kCases[] = {
    {1, 1, 1, false, false, 0, 0},      {1, 1, 17, true, true, -128, 127},
    {3, 3, 16, false, true, 255, -128}, {4, 513, 17, true, false, 127, 0},
    {5, 7, 33, false, false, 999, 999}, {6, 1, 31, true, true, 999, 999},
    {9, 40, 64, false, true, 0, 127},   {13, 1030, 70, true, false, -128, 255},
    {2, 300, 300, true, true, 999, 999}, {8, 0, 5, false, false, 3, 4},
    {17, 257, 15, false, false, 255, 255}, {33, 64, 260, true, false, 999, 999},
    {1, 513, 2049, true, false, 999, 999}, {2, 300, 2064, false, true, 255, -128},
};

using Body = void (*)(const CentredProduct&, const std::vector<int32_t>&, const Case&);

// Runs the front with the given centred body in place of the picked one.
std::vector<int32_t> run_body(const Case& c, const std::vector<uint8_t>& a,
                              const std::vector<uint8_t>& b, const std::vector<int32_t>& za,
                              const std::vector<int32_t>& zb, std::vector<int32_t> acc,
                              void (*body)(const CentredProduct&)) {
  if (c.m == 0 || c.k == 0) return acc;
  // The same front as qgemm_accumulate: centred product, then the row-sum correction.
  CentredProduct p{{a.data(), a.size(), c.a_signed}, {b.data(), b.size(), c.b_signed}, za,
                   c.m, c.k, c.n, acc.data()};
  body(p);
  for (uint64_t m = 0; m < c.m; ++m) {
    uint32_t rs = 0;
    for (uint64_t k = 0; k < c.k; ++k) rs += static_cast<uint32_t>(as_value(a[m * c.k + k], c.a_signed) - za[m]);
    for (uint64_t n = 0; n < c.n; ++n)
      reinterpret_cast<uint32_t*>(acc.data())[m * c.n + n] -= rs * static_cast<uint32_t>(zb[n]);
  }
  return acc;
}

QgemmTaskPlan forced(const Case& c, bool fused) {
  QgemmTaskPlan p;
  p.fused = fused;
  p.tile_width = fused ? c.n : 256;
  p.col_tiles = (c.n + p.tile_width - 1) / p.tile_width;
  p.rows_per_task = (c.m + 3) / 4 * 4;
  return p;
}

QgemmTaskPlan g_plan;
void planned(const CentredProduct& p) { i8_qgemm_planned__avx2(p, g_plan); }

TEST(Qgemm, EveryBodyMatchesWrappedInt64Products) {
  std::mt19937 rng(44);
  const bool avx2 = support::cpu_features().avx2;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.m << "x" << c.k << "x" << c.n << " signed " << c.a_signed
                                      << c.b_signed << " zp " << c.za << "," << c.zb);
    const auto a = random_bytes(rng, c.m * c.k), b = random_bytes(rng, c.k * c.n);
    const auto za = zero_points(rng, c.m, c.za, c.a_signed), zb = zero_points(rng, c.n, c.zb, c.b_signed);
    std::vector<int32_t> acc(c.m * c.n);
    for (auto& v : acc) v = static_cast<int32_t>(rng());  // the product is added
    const auto want = reference(c, a, b, za, zb, acc);
    std::vector<int32_t> front(acc);
    qgemm_accumulate({a.data(), a.size(), c.a_signed}, {b.data(), b.size(), c.b_signed}, za, zb,
                     c.m, c.k, c.n, front);
    EXPECT_EQ(front, want) << "picked body";
    EXPECT_EQ(run_body(c, a, b, za, zb, acc, &i8_qgemm__scalar), want) << "scalar";
    if (!avx2) continue;
    EXPECT_EQ(run_body(c, a, b, za, zb, acc, &i8_qgemm__avx2), want) << "avx2, own plan";
    for (bool fused : {true, false}) {
      g_plan = forced(c, fused);
      EXPECT_EQ(run_body(c, a, b, za, zb, acc, &planned), want) << (fused ? "fused" : "packed");
      g_plan.parallel = true;
      g_plan.rows_per_task = 4;
      g_plan.row_chunks = (c.m + 3) / 4;
      EXPECT_EQ(run_body(c, a, b, za, zb, acc, &planned), want) << "parallel row chunks";
    }
  }
}

TEST(Qgemm, SumsWrapModulo32Bits) {
  // 255 * 255 * K overflows i32 for K = 40000; the sums wrap.
  const Case c{1, 40000, 1, false, false, 0, 0};
  const std::vector<uint8_t> a(c.k, 255), b(c.k, 255);
  const std::vector<int32_t> za{0}, zb{0};
  std::vector<int32_t> acc{0};
  qgemm_accumulate({a.data(), a.size(), false}, {b.data(), b.size(), false}, za, zb, 1, c.k, 1, acc);
  EXPECT_EQ(acc[0], static_cast<int32_t>(static_cast<uint32_t>(uint64_t{255 * 255} * c.k)));
}

TEST(Qgemm, PlannerTable) {
  struct Row {
    uint64_t m, k, n, threads, fused_rows;
    QgemmTaskPlan want;
  };
  const Row rows[] = {
      // small products on any pool: one fused task
      {4, 8, 8, 8, 8, {8, 1, 4, 1, true, false}},
      // M <= 4, large: fused column tiles of max(64, ceil(N / T) rounded to 64)
      {1, 1024, 1024, 8, 8, {128, 8, 4, 1, true, true}},
      {2, 4096, 100, 8, 8, {64, 2, 4, 1, true, true}},
      // M >= 5, large, T >= 2: packed, 256-wide tiles, row chunks to fill the pool
      {128, 1024, 1024, 8, 8, {256, 4, 64, 2, false, true}},
      {128, 1024, 4096, 8, 8, {256, 16, 128, 1, false, true}},
      {6, 1024, 256, 8, 8, {256, 1, 4, 2, false, true}},
      // one thread or a small product: fused up to the fused-rows setting
      {8, 1024, 1024, 1, 8, {1024, 1, 8, 1, true, false}},
      {9, 1024, 1024, 1, 8, {256, 4, 12, 1, false, false}},
      {5, 4, 4, 8, 4, {256, 1, 8, 1, false, false}},
      {1, 1024, 1024, 1, 8, {1024, 1, 4, 1, true, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.m << "x" << r.k << "x" << r.n << " T=" << r.threads);
    const QgemmTaskPlan got = plan_qgemm(r.m, r.k, r.n, r.threads, r.fused_rows);
    EXPECT_EQ(got.tile_width, r.want.tile_width);
    EXPECT_EQ(got.col_tiles, r.want.col_tiles);
    EXPECT_EQ(got.rows_per_task, r.want.rows_per_task);
    EXPECT_EQ(got.row_chunks, r.want.row_chunks);
    EXPECT_EQ(got.fused, r.want.fused);
    EXPECT_EQ(got.parallel, r.want.parallel);
  }
}

TEST(Qgemm, RequantisationBodiesAgree) {
  std::mt19937 rng(7);
  for (uint64_t n : {1u, 7u, 8u, 9u, 67u}) {
    std::vector<int32_t> acc(n);
    std::vector<float> mult(n);
    for (uint64_t i = 0; i < n; ++i) {
      acc[i] = static_cast<int32_t>(rng()) >> (rng() % 31);
      mult[i] = std::ldexp(static_cast<float>(rng() % 1000 + 1), -static_cast<int>(rng() % 24));
    }
    acc[0] = 5;
    mult[0] = 0.5f;  // 2.5: ties to even
    for (bool is_signed : {false, true})
      for (int32_t zp : is_signed ? std::vector<int32_t>{-128, 0, 127} : std::vector<int32_t>{0, 77, 255}) {
        const RequantRow row{acc.data(), mult.data(), n, zp, is_signed};
        std::vector<uint8_t> scalar(n, 0xAB), vec(n, 0xCD);
        i32_requantize__scalar(row, scalar.data());
        for (uint64_t i = 0; i < n; ++i) {
          const double r = std::nearbyint(static_cast<double>(static_cast<float>(acc[i]) * mult[i]));
          const double lo = is_signed ? -128 : 0, hi = is_signed ? 127 : 255;
          const double want = std::min(std::max(r + zp, lo), hi);
          EXPECT_EQ(is_signed ? static_cast<int8_t>(scalar[i]) : scalar[i], static_cast<int>(want)) << i;
        }
        if (!support::cpu_features().avx2) continue;
        i32_requantize__avx2(row, vec.data());
        EXPECT_EQ(vec, scalar);
      }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::qgemm
