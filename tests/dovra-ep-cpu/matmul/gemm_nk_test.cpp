// The [N, K]-weight product: every SIMD body against its scalar twin bit for
// bit, the driver against a double-precision reference on every path, and
// the portable loop's independence of the split. Outputs start as NaN so
// unwritten elements show.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/nk_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-support/cpu_features.hpp"
#include "gemm_test_data.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

bool tier_available(support::IsaTier t) { return support::detected_isa_tier() >= t; }

// Restores the ISA cap when a test ends, even on a failed assertion.
struct IsaCap {
  explicit IsaCap(support::IsaTier t) { support::set_isa_cap_for_testing(t); }
  ~IsaCap() { support::clear_isa_cap_for_testing(); }
};

// |C - A W^T| within a few ulps of the magnitude sum, per element.
void expect_near_reference(const std::vector<float>& c, const std::vector<float>& a,
                           const std::vector<float>& w, uint64_t m, uint64_t k, uint64_t n,
                           const std::string& what) {
  ASSERT_EQ(c.size(), m * n);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j) {
      double s = 0, mag = 0;
      for (uint64_t t = 0; t < k; ++t) {
        double p = double{a[i * k + t]} * double{w[j * k + t]};
        s += p;
        mag += std::fabs(p);
      }
      ASSERT_NEAR(c[i * n + j], s, 2e-6 * mag + 1e-6) << what << " at (" << i << ", " << j << ")";
    }
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << what << " at " << i;
}

struct Shape {
  uint64_t m, k, n;
};
// Tile edges of the 4x2 and 6x16 tiles, the three dot forms (k < 8, < 32,
// >= 32 with 8-wide and scalar tails), odd and single columns.
const Shape kShapes[] = {{1, 1, 1},   {3, 5, 2},    {4, 8, 2},     {5, 31, 3},   {4, 0, 5},
                         {8, 33, 1},  {7, 45, 17},  {72, 8, 16},   {73, 37, 33}, {78, 300, 47},
                         {96, 64, 32}, {100, 7, 40}, {13, 257, 31}};

std::string label(const char* what, const Shape& s) {
  return std::string(what) + " m=" + std::to_string(s.m) + " k=" + std::to_string(s.k) +
         " n=" + std::to_string(s.n);
}

TEST(GemmNk, MatrixBodiesMatchTheirScalarTwinsBitForBit) {
  const NkGemmVariant& twin = nk_gemm_variants()[0];
  for (const Shape& s : kShapes) {
    auto a = random_floats(s.m * s.k, 1), w = random_floats(s.n * s.k, 2);
    std::vector<float> want(s.m * s.n, kNaN);
    twin.tiled(a.data(), w.data(), want.data(), s.m, s.k, s.n);
    expect_near_reference(want, a, w, s.m, s.k, s.n, label("tiled twin", s));
    bool packable = s.k >= 8 && s.m >= 72 && s.n >= 16;
    std::vector<float> want_packed(s.m * s.n, kNaN);
    if (packable) {
      twin.packed(a.data(), w.data(), want_packed.data(), s.m, s.k, s.n);
      expect_near_reference(want_packed, a, w, s.m, s.k, s.n, label("packed twin", s));
    }
    for (const NkGemmVariant& v : nk_gemm_variants()) {
      if (!tier_available(v.tier)) continue;
      std::vector<float> c(s.m * s.n, kNaN);
      v.tiled(a.data(), w.data(), c.data(), s.m, s.k, s.n);
      expect_same_bits(c, want, label(v.name.data(), s));
      if (!packable) continue;
      std::fill(c.begin(), c.end(), kNaN);
      v.packed(a.data(), w.data(), c.data(), s.m, s.k, s.n);
      expect_same_bits(c, want_packed, label(v.name.data(), s) + " packed");
    }
  }
}

TEST(GemmNk, MicroTileAndRowDotMatchTheirScalarTwins) {
  const uint64_t m = 13, k = 37, n = 50;  // two row groups of 6 and a spare row
  auto a = random_floats(m * k, 3), w = random_floats(n * k, 4);
  std::vector<float> panels(k * 48, kNaN);
  gemm_nk_pack_panels16(w.data(), panels.data(), k, 1, 50);  // 3 whole panels from column 1
  EXPECT_EQ(panels[(1 * k + 2) * 16 + 3], w[(1 + 16 + 3) * k + 2]);
  const NkGemmVariant& twin = nk_gemm_variants()[0];
  std::vector<float> want(m * n, kNaN);
  twin.micro_6x16(a.data(), panels.data(), want.data(), m, k, n, 1, 3);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j)
      EXPECT_EQ(std::isnan(want[i * n + j]), i >= 12 || j < 1 || j >= 49) << i << ", " << j;
  // The row dot reads n rows of kk weights: sized for the widest kk.
  auto wide = random_floats(n * 77, 5);
  for (uint64_t kk : {0, 1, 7, 8, 9, 31, 32, 40, 77}) {
    std::vector<float> row_want(n, kNaN);
    twin.row_dot(a.data(), wide.data(), row_want.data(), kk, n, 3);
    for (const NkGemmVariant& v : nk_gemm_variants()) {
      if (!tier_available(v.tier)) continue;
      std::vector<float> row(n, kNaN);
      v.row_dot(a.data(), wide.data(), row.data(), kk, n, 3);
      expect_same_bits(row, row_want, std::string(v.name) + " row_dot k=" + std::to_string(kk));
    }
  }
  for (const NkGemmVariant& v : nk_gemm_variants()) {
    if (!tier_available(v.tier)) continue;
    std::vector<float> c(m * n, kNaN);
    v.micro_6x16(a.data(), panels.data(), c.data(), m, k, n, 1, 3);
    expect_same_bits(c, want, std::string(v.name) + " micro");
  }
}

TEST(GemmNk, PackingAndBlockWidths) {
  std::vector<float> w(15 * 2, 1.0f), panels(32, kNaN);
  gemm_nk_pack_panels16(w.data(), panels.data(), 2, 0, 15);  // fewer than 16: nothing
  for (float x : panels) EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(nk_packed_block_width(4096, 32), 32u);
  EXPECT_EQ(nk_packed_block_width(4096, 1024), 32u);
  EXPECT_EQ(nk_packed_block_width(100, 4096), 1296u);
  EXPECT_EQ(nk_packed_block_width(8193, 4096), 16u);
  EXPECT_EQ(nk_tiled_block_width(0), 262144u);
  EXPECT_EQ(nk_tiled_block_width(1000), 64u);
  EXPECT_EQ(nk_tiled_block_width(32768), 2u);
  EXPECT_EQ(nk_tiled_block_width(40000), 2u);
}

// Shapes for the driver: column ranges (m < T), row chunks, the parallel
// packed path (k >= 2048, m/6 >= T) with tail columns and rows.
const Shape kDriverShapes[] = {{1, 64, 40},  {3, 20, 1},    {2, 0, 9},      {0, 5, 5},
                               {5, 0, 0},    {200, 33, 19}, {100, 2048, 40}, {97, 2049, 35},
                               {73, 2047, 16}, {150, 9, 70}};

TEST(GemmNk, DriverMatchesReferenceOnEveryPath) {
  for (const Shape& s : kDriverShapes) {
    auto a = random_floats(s.m * s.k, 5), w = random_floats(s.n * s.k, 6);
    std::vector<float> c(s.m * s.n, kNaN);
    ASSERT_TRUE(matmul_nk_parallel(a.data(), a.size(), w.data(), w.size(), c.data(),
                                   NkSizes{c.size(), s.m, s.k, s.n})
                    .is_ok());
    expect_near_reference(c, a, w, s.m, s.k, s.n, label("driver", s));
  }
}

TEST(GemmNk, PortableLoopIsSplitIndependent) {
  IsaCap cap(support::IsaTier::Scalar);
  for (const Shape& s : kDriverShapes) {
    auto a = random_floats(s.m * s.k, 7), w = random_floats(s.n * s.k, 8);
    std::vector<float> c(s.m * s.n, kNaN), whole(s.m * s.n, kNaN);
    ASSERT_TRUE(matmul_nk_parallel(a.data(), a.size(), w.data(), w.size(), c.data(),
                                   NkSizes{c.size(), s.m, s.k, s.n})
                    .is_ok());
    gemm_nk_chunk(a.data(), a.size(), w.data(), w.size(), whole.data(), whole.size(), s.m, s.k,
                  s.n);
    expect_same_bits(c, whole, label("portable", s));
    expect_near_reference(c, a, w, s.m, s.k, s.n, label("portable", s));
  }
  // Separately rounded products in groups of four, from +0.
  std::vector<float> a{1e8f, 1.0f, -1e8f, 1.0f, 0.5f}, w{1, 1, 1, 1, 1}, c(1, kNaN);
  gemm_nk_chunk(a.data(), 5, w.data(), 5, c.data(), 1, 1, 5, 1);
  EXPECT_EQ(c[0], 1.5f);
}

TEST(GemmNk, PortableLoopFaultsOnShortOperands) {
  IsaCap cap(support::IsaTier::Scalar);
  std::vector<float> a(5), w(6), c(4);
  EXPECT_THROW(gemm_nk_chunk(a.data(), a.size(), w.data(), w.size(), c.data(), c.size(), 2, 3, 2),
               support::InternalFault);
}

}  // namespace
}  // namespace dovra::ep_cpu::gemm
