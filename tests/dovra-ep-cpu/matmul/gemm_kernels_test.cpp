// The GEMM family's bodies: every variant of each table against its scalar
// twin (bit for bit where the fused chains are the same) and against a
// double-precision reference; outputs start as NaN so unwritten elements
// show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemv.hpp"
#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/weight_transpose.hpp"
#include "dovra-support/cpu_features.hpp"
#include "gemm_test_data.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

// C = A * B in double, and the sum of |a*b| per element for the tolerance.
struct Reference {
  std::vector<double> c, magnitude;
};
Reference reference(const std::vector<float>& a, const std::vector<float>& b, uint64_t m,
                    uint64_t k, uint64_t n) {
  Reference r{std::vector<double>(m * n, 0.0), std::vector<double>(m * n, 0.0)};
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t t = 0; t < k; ++t)
      for (uint64_t j = 0; j < n; ++j) {
        double p = double{a[i * k + t]} * double{b[t * n + j]};
        r.c[i * n + j] += p;
        r.magnitude[i * n + j] += std::fabs(p);
      }
  return r;
}

// f32 accumulation: a few ulps of the magnitude sum per element.
void expect_near_reference(const std::vector<float>& got, const Reference& ref, double rel,
                           const char* what) {
  ASSERT_EQ(got.size(), ref.c.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], ref.c[i], rel * ref.magnitude[i] + 1e-6) << what << " at " << i;
}

bool tier_available(support::IsaTier t) { return support::detected_isa_tier() >= t; }

struct Shape {
  uint64_t m, k, n;
};
// Tile edges (6x16, 4x4, 256-deep blocks) and one large odd size.
const Shape kShapes[] = {{1, 1, 1},   {2, 3, 4},   {5, 15, 15}, {6, 16, 16}, {7, 17, 17},
                         {13, 300, 33}, {1, 300, 300}, {4, 0, 5}, {37, 513, 70}, {100, 7, 1}};

TEST(GemmKernels, SgemmVariantsMatchTheirScalarTwinBitForBit) {
  for (const Shape& s : kShapes) {
    auto a = random_floats(s.m * s.k, 1), b = random_floats(s.k * s.n, 2);
    std::vector<float> scalar(s.m * s.n, kNaN);
    sgemm_f32(sgemm_variants()[0], a.data(), a.size(), b.data(), b.size(), scalar.data(),
              scalar.size(), s.m, s.k, s.n);
    expect_near_reference(scalar, reference(a, b, s.m, s.k, s.n), 1e-6, "scalar twin");
    for (const SgemmVariant& v : sgemm_variants()) {
      if (!tier_available(v.tier)) continue;
      std::vector<float> c(s.m * s.n, kNaN);
      sgemm_f32(v, a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.k, s.n);
      for (size_t i = 0; i < c.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(c[i]), std::bit_cast<uint32_t>(scalar[i]))
            << v.name << " m=" << s.m << " k=" << s.k << " n=" << s.n << " at " << i;
    }
  }
}

TEST(GemmKernels, GenericBackEndMatchesReferenceAndIsSplitIndependent) {
  for (const Shape& s : kShapes) {
    auto a = random_floats(s.m * s.k, 3), b = random_floats(s.k * s.n, 4);
    std::vector<float> c(s.m * s.n, kNaN), single(s.m * s.n, kNaN);
    matmul_generic_f32(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.k, s.n);
    expect_near_reference(c, reference(a, b, s.m, s.k, s.n), 1e-6, "generic");
    // One call over all rows is the row path with a single chunk.
    gemm_f32_scalar_4x4(a.data(), a.size(), b.data(), b.size(), single.data(), single.size(), s.m,
                        s.k, s.n);
    for (size_t i = 0; i < c.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(c[i]), std::bit_cast<uint32_t>(single[i])) << i;
  }
}

TEST(GemmKernels, ScalarKernelFaultsOnShortOperands) {
  std::vector<float> a(5), b(6), c(4);
  EXPECT_THROW(gemm_f32_scalar_4x4(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), 2,
                                   3, 2),
               support::InternalFault);
}

TEST(GemmKernels, ColumnChunkWidthFollowsThreadCount) {
  const struct {
    uint64_t n, threads, width;
  } cases[] = {{0, 1, 16}, {17, 1, 16}, {4096, 16, 32}, {4096, 1, 256}, {20, 8, 16}};
  for (const auto& c : cases) EXPECT_EQ(sgemm_column_chunk_width(c.n, c.threads), c.width) << c.n;
}

std::vector<uint16_t> to_half(const std::vector<float>& v, bool bf16) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = bf16 ? f32_to_bf16_value(v[i]) : f32_to_f16_value(v[i]);
  return h;
}
std::vector<float> widen_all(const std::vector<uint16_t>& h, bool bf16) {
  std::vector<float> v(h.size());
  for (size_t i = 0; i < h.size(); ++i) v[i] = bf16 ? bf16_to_f32_value(h[i]) : f16_to_f32_value(h[i]);
  return v;
}

TEST(GemmKernels, HalfGemmVariantsMatchReferenceWithPlainAndTransposedB) {
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 7}, {4, 128, 8}, {9, 130, 70}, {100, 129, 65}};
  for (bool bf16 : {false, true})
    for (const Shape& s : shapes) {
      auto ah = to_half(random_floats(s.m * s.k, 5), bf16);
      auto bh = to_half(random_floats(s.k * s.n, 6), bf16);
      // B stored as its transpose [n, k] and read with strides (1, k).
      std::vector<uint16_t> bt(bh.size());
      for (uint64_t t = 0; t < s.k; ++t)
        for (uint64_t j = 0; j < s.n; ++j) bt[j * s.k + t] = bh[t * s.n + j];
      Reference ref = reference(widen_all(ah, bf16), widen_all(bh, bf16), s.m, s.k, s.n);
      for (const HalfGemmVariant& v : half_gemm_variants()) {
        if (!tier_available(v.tier)) continue;
        for (bool transposed : {false, true}) {
          std::vector<float> c(s.m * s.n, kNaN);
          HalfOperand a{ah.data(), ah.size(), s.k, 1};
          HalfOperand b = transposed ? HalfOperand{bt.data(), bt.size(), 1, s.k}
                                     : HalfOperand{bh.data(), bh.size(), s.n, 1};
          half_gemm_with(v, bf16, a, b, c.data(), c.size(), s.m, s.k, s.n);
          expect_near_reference(c, ref, 1e-6, v.name.data());
        }
      }
    }
}

TEST(GemmKernels, HalfGemvVariantsGiveIdenticalBits) {
  const uint64_t ks[] = {0, 1, 7, 8, 37, 64, 300};
  const uint64_t ns[] = {1, 9, 64, 70, 600};
  for (bool bf16 : {false, true})
    for (uint64_t k : ks)
      for (uint64_t n : ns) {
        auto x = random_floats(k, 7);
        auto b = to_half(random_floats(k * n, 8), bf16);
        std::vector<uint16_t> bt(b.size());
        for (uint64_t t = 0; t < k; ++t)
          for (uint64_t j = 0; j < n; ++j) bt[j * k + t] = b[t * n + j];
        Reference ref = reference(x, widen_all(b, bf16), 1, k, n);
        std::vector<float> first[2];
        for (const HalfGemvVariant& v : half_gemv_variants()) {
          if (!tier_available(v.tier)) continue;
          for (int form = 0; form < 2; ++form) {
            std::vector<float> y(n, kNaN);
            HalfGemvWeight w{form ? bt.data() : b.data(), b.size(), form == 1, false, nullptr};
            half_gemv_with(v, bf16, w, x.data(), x.size(), y.data(), y.size(), k, n);
            expect_near_reference(y, ref, 1e-6, v.name.data());
            if (first[form].empty()) first[form] = y;
            for (uint64_t j = 0; j < n; ++j)
              ASSERT_EQ(std::bit_cast<uint32_t>(y[j]), std::bit_cast<uint32_t>(first[form][j]))
                  << v.name << " form " << form << " k=" << k << " n=" << n;
          }
        }
      }
}

TEST(GemmKernels, HalfPanelPackersMatchTheirScalarTwin) {
  // Includes a NaN, an infinity and a subnormal of each kind.
  for (bool bf16 : {false, true}) {
    auto b = to_half(random_floats(5 * 40, 9), bf16);
    b[3] = bf16 ? 0x7fc1 : 0x7e01;
    b[4] = bf16 ? 0x7f80 : 0x7c00;
    b[5] = 0x0001;
    std::vector<float> ref(3 * kSgemmPanelFloats, kNaN), got(3 * kSgemmPanelFloats, kNaN);
    const SgemmVariant& s = sgemm_variants()[0];
    (bf16 ? s.pack_bf16 : s.pack_f16)(b.data(), b.size(), ref.data(), ref.size(), 40, 1, 4, 3, 37);
    for (const SgemmVariant& v : sgemm_variants()) {
      if (!tier_available(v.tier)) continue;
      std::fill(got.begin(), got.end(), kNaN);
      (bf16 ? v.pack_bf16 : v.pack_f16)(b.data(), b.size(), got.data(), got.size(), 40, 1, 4, 3, 37);
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(ref[i])) << v.name << i;
    }
  }
}

TEST(GemmKernels, TransposeAndPreparedWeightsKeyOnContent) {
  std::vector<float> w = random_floats(6, 10);
  auto t = transpose_row_major_f32(w.data(), w.size(), 2, 3);
  EXPECT_EQ((*t)[1], w[3]);  // D[0][1] = S[1][0]
  EXPECT_THROW(transpose_row_major_f32(w.data(), 5, 2, 3), support::InternalFault);
  clear_prepared_weight_caches();
  {
    PreparedWeightSlot<float> first, second, third;
    const std::vector<float>* a = prepared_transpose<float>(first, w.data(), 6, 2, 3, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(prepared_weight_cache_size_f32(), 1u);
    EXPECT_EQ(prepared_transpose<float>(second, w.data(), 6, 2, 3, 0), a);  // shared copy
    // Same address, same shape, other contents: a new entry, never the stale one.
    w[0] += 1.0f;
    const std::vector<float>* b = prepared_transpose<float>(third, w.data(), 6, 2, 3, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ((*b)[0], w[0]);
    EXPECT_EQ(prepared_weight_cache_size_f32(), 2u);
    // The slot built for the old contents refuses the changed weight.
    EXPECT_EQ(prepared_transpose<float>(first, w.data(), 6, 2, 3, 0), nullptr);
    release_prepared_weight(first);
    release_prepared_weight(third);
    release_prepared_weight(second);  // it did not insert: nothing to drop
  }
  EXPECT_EQ(prepared_weight_cache_size_f32(), 0u);
}

TEST(GemmKernels, BackEndSwitchAndLedger) {
  setenv("DOVRA_CPU_GEMM_BACKEND", "GeNeRiC", 1);
  EXPECT_TRUE(use_generic_gemm_backend());
  setenv("DOVRA_CPU_GEMM_BACKEND", " generic", 1);
  EXPECT_EQ(use_generic_gemm_backend(), support::isa_tier() < support::IsaTier::Avx2);
  unsetenv("DOVRA_CPU_GEMM_BACKEND");
  for (const char* off : {"11", "true", " 1"}) {
    reset_dispatch_ledger_for_testing();
    setenv("DOVRA_CPU_DISPATCH_LEDGER", off, 1);
    EXPECT_FALSE(dispatch_ledger_enabled()) << off;
  }
  reset_dispatch_ledger_for_testing();
  setenv("DOVRA_CPU_DISPATCH_LEDGER", "1", 1);
  std::vector<float> a{1, 2}, b{3, 4}, c(1, kNaN);
  ASSERT_TRUE(matmul_parallel_rows(true, a.data(), 2, b.data(), 2, c.data(), 1, 1, 2, 1).is_ok());
  EXPECT_EQ(c[0], 11.0f);
  ASSERT_TRUE(matmul_parallel_rows(false, a.data(), 2, b.data(), 2, c.data(), 0, 0, 2, 1).is_ok());
  auto entries = dispatch_ledger_snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "f32");
  EXPECT_EQ(entries[0].size0, 1u);  // M, N, K
  EXPECT_EQ(entries[0].size2, 2u);
  EXPECT_EQ(entries[1].size0, 0u);  // an empty product is still recorded
  for (uint64_t i = 0; i < kDispatchLedgerCapacity; ++i) record_dispatch_ledger_entry(entries[0]);
  EXPECT_EQ(dispatch_ledger_snapshot().size(), kDispatchLedgerCapacity);
  EXPECT_EQ(dispatch_ledger_dropped(), 2u);
  unsetenv("DOVRA_CPU_DISPATCH_LEDGER");
  reset_dispatch_ledger_for_testing();
}

}  // namespace
}  // namespace dovra::ep_cpu::gemm

namespace dovra::ep_cpu::gemm {
namespace {

// Packing B ahead of time, reading A in place (n <= 128) and splitting the
// row panels must not change a single operation: same bits as the twin.
TEST(GemmKernels, PrepackedBAndInPlaceAGiveTheSameBits) {
  const Shape shapes[] = {{2, 1, 1},     {7, 300, 17},  {13, 257, 128}, {61, 33, 129},
                          {200, 40, 16}, {9, 513, 300}, {19, 40, 200},  {12, 5, 24}};
  for (const Shape& s : shapes) {
    auto a = random_floats(s.m * s.k, 11), b = random_floats(s.k * s.n, 12);
    std::vector<float> bt(b.size());
    for (uint64_t t = 0; t < s.k; ++t)
      for (uint64_t j = 0; j < s.n; ++j) bt[j * s.k + t] = b[t * s.n + j];
    std::vector<float> want(s.m * s.n, kNaN);
    sgemm_f32(sgemm_variants()[0], a.data(), a.size(), b.data(), b.size(), want.data(),
              want.size(), s.m, s.k, s.n);
    expect_near_reference(want, reference(a, b, s.m, s.k, s.n), 1e-6, "scalar twin");
    auto packed = sgemm_prepack_b(b.data(), b.size(), s.k, s.n, false);
    ASSERT_EQ(packed.size(), sgemm_prepacked_b_len(s.k, s.n));
    EXPECT_EQ(sgemm_prepack_b(bt.data(), bt.size(), s.k, s.n, true), packed);
    for (const SgemmVariant& v : sgemm_variants()) {
      if (!tier_available(v.tier)) continue;
      for (bool prepacked : {false, true}) {
        std::vector<float> c(s.m * s.n, kNaN);
        sgemm_f32(v, a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.k, s.n,
                  prepacked ? packed.data() : nullptr, prepacked ? packed.size() : 0);
        for (size_t i = 0; i < c.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(c[i]), std::bit_cast<uint32_t>(want[i]))
              << v.name << " prepacked=" << prepacked << " m=" << s.m << " k=" << s.k
              << " n=" << s.n << " at " << i;
        // One row-panel range at a time, in any grouping.
        std::fill(c.begin(), c.end(), kNaN);
        auto pa = sgemm_packed_a(a.data(), a.size(), s.m, s.k);
        SgemmJobArgs args;
        args.variant = &v;
        args.width = 16;
        args.n = s.n;
        args.c = c.data();
        args.k = s.k;
        args.b = b.data();
        args.b_len = b.size();
        args.row_panels = (s.m + 5) / 6;
        args.m = s.m;
        args.packed_a = pa.data();
        args.packed_a_len = pa.size();
        for (uint64_t job = 0; job * 16 < s.n; ++job)
          for (uint64_t p = 0; p < args.row_panels; ++p) sgemm_f32_job_rows(args, job, p, p + 1);
        for (size_t i = 0; i < c.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(c[i]), std::bit_cast<uint32_t>(want[i]))
              << v.name << " row panels, at " << i;
        // A packed once ahead: every n packs no A and reads it packed, and a
        // last column panel of at most 8 columns runs through the pair tile.
        std::fill(c.begin(), c.end(), kNaN);
        ASSERT_EQ(pa.size(), sgemm_packed_a_len(s.m, s.k));
        sgemm_f32(v, a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.k, s.n,
                  prepacked ? packed.data() : nullptr, prepacked ? packed.size() : 0, pa.data(),
                  pa.size());
        for (size_t i = 0; i < c.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(c[i]), std::bit_cast<uint32_t>(want[i]))
              << v.name << " prepacked A, m=" << s.m << " n=" << s.n << " at " << i;
      }
    }
  }
}

// Column j of the row-vector product, as the path defines it: rows in
// fours, y = fma(x3, W3, fma(x2, W2, fma(x1, W1, fma(x0, W0, y)))), then
// y = fma(xr, Wr, y) per remaining row; the last n mod 8 columns with every
// product and sum rounded on its own instead.
float row_vector_column(const std::vector<float>& x, const std::vector<float>& w, uint64_t k,
                        uint64_t n, uint64_t j) {
  auto at = [&](uint64_t t) { return w[t * n + j]; };
  const bool fused = j < n / 8 * 8;
  float y = 0.0f;
  uint64_t t = 0;
  for (; t + 4 <= k; t += 4)
    y = fused ? std::fma(x[t + 3], at(t + 3),
                         std::fma(x[t + 2], at(t + 2),
                                  std::fma(x[t + 1], at(t + 1), std::fma(x[t], at(t), y))))
              : (((x[t] * at(t) + x[t + 1] * at(t + 1)) + x[t + 2] * at(t + 2)) +
                 x[t + 3] * at(t + 3)) + y;
  for (; t < k; ++t) y = fused ? std::fma(x[t], at(t), y) : x[t] * at(t) + y;
  return y;
}

// The row-vector path may cut the columns anywhere on a multiple of 32 (the
// split follows the thread count), or walk W's packed panels in runs of
// whole panels: every cut, both walks, the single pass of one thread and
// the pool's own split give the column formula's bits, tail columns too.
TEST(GemmKernels, RowVectorSplitsAndPanelWalkGiveTheColumnFormulasBits) {
  const uint64_t widths[] = {1, 7, 8, 15, 16, 17, 33, 35, 77, 100, 261, 300, 1000};
  const uint64_t depths[] = {1, 3, 4, 5, 6, 9, 13, 300};
  for (uint64_t n : widths)
    for (uint64_t k : depths) {
      auto x = random_floats(k, 21), w = random_floats(k * n, 22);
      std::vector<float> want(n);
      for (uint64_t j = 0; j < n; ++j) want[j] = row_vector_column(x, w, k, n, j);
      auto expect_want = [&](const std::vector<float>& y, const std::string& what) {
        for (uint64_t j = 0; j < n; ++j)
          ASSERT_EQ(std::bit_cast<uint32_t>(y[j]), std::bit_cast<uint32_t>(want[j]))
              << what << " k=" << k << " n=" << n << " at " << j;
      };
      const auto panels = sgemm_prepack_b(w.data(), w.size(), k, n, false);
      const uint64_t panel_count = (n + 15) / 16;
      for (const SgemmVariant& v : sgemm_variants()) {
        if (!tier_available(v.tier)) continue;
        for (uint64_t chunk : {32, 64, 96, 256}) {
          std::vector<float> y(n, kNaN);
          for (uint64_t c0 = 0; c0 < n; c0 += chunk)
            v.gemv_chunk(x.data(), w.data(), y.data(), k, n, c0, std::min(chunk, n - c0));
          expect_want(y, std::string(v.name) + " chunk " + std::to_string(chunk));
        }
        // The panel runs each pool width would hand out, and single panels.
        for (uint64_t threads : {1, 2, 3, 8, 0}) {
          const uint64_t chunks = threads == 0 ? panel_count : sgemv_panel_chunks(panel_count, threads);
          std::vector<float> y(n, kNaN);
          for (uint64_t i = 0; i < chunks; ++i)
            v.gemv_panels(x.data(), panels.data(), y.data(), k, n, i * panel_count / chunks,
                          (i + 1) * panel_count / chunks);
          expect_want(y, std::string(v.name) + " panel chunks " + std::to_string(chunks));
        }
        std::vector<float> y(n, kNaN);
        sgemv_parallel(v, x.data(), w.data(), y.data(), k, n);
        expect_want(y, std::string(v.name) + " pool split");
        // With the panels given, W as stored is never read (unless it is
        // too narrow for the panel walk).
        std::fill(y.begin(), y.end(), kNaN);
        sgemv_parallel(v, x.data(), n >= kSgemvPanelsMinN ? nullptr : w.data(), y.data(), k, n,
                       panels.data(), panels.size());
        expect_want(y, std::string(v.name) + " pool split over panels");
      }
    }
}

TEST(GemmKernels, RowVectorPanelChunksFollowThreadCount) {
  const struct {
    uint64_t panels, threads, chunks;
  } cases[] = {{256, 1, 1}, {256, 8, 16}, {688, 8, 16}, {256, 6, 12}, {32, 8, 8},
               {32, 6, 6},  {20, 3, 3},   {5, 8, 1},    {1, 1, 1},    {0, 4, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(sgemv_panel_chunks(c.panels, c.threads), c.chunks) << c.panels << " " << c.threads;
}

TEST(GemmKernels, PackedPanelsArePreparedOncePerWeightContent) {
  clear_prepared_weight_caches();
  auto b = random_floats(5 * 20, 13);
  {
    PreparedWeightSlot<float> first, second, other;
    const std::vector<float>* p = prepared_packed_panels(first, b.data(), b.size(), 5, 20, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, sgemm_prepack_b(b.data(), b.size(), 5, 20, false));
    EXPECT_EQ(prepared_packed_panels(second, b.data(), b.size(), 5, 20, false), p);
    // The same bytes read as [n, k] are another packing, never this one.
    const std::vector<float>* t = prepared_packed_panels(other, b.data(), b.size(), 20, 5, true);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, p);
    EXPECT_EQ(prepared_weight_cache_size_f32(), 2u);
    // The row-panel form, block by block: 4 blocks of [5, 5], or 2 of
    // [10, 5] from the same bytes, each its own packing.
    PreparedWeightSlot<float> rows4, rows2;
    const std::vector<float>* r4 = prepared_packed_row_panels(rows4, b.data(), b.size(), 4, 5, 5);
    const std::vector<float>* r2 = prepared_packed_row_panels(rows2, b.data(), b.size(), 2, 10, 5);
    ASSERT_TRUE(r4 != nullptr && r2 != nullptr);
    for (uint64_t g = 0; g < 4; ++g) {
      auto one = sgemm_packed_a(b.data() + g * 25, 25, 5, 5);
      EXPECT_TRUE(std::equal(one.begin(), one.end(), r4->begin() + g * sgemm_packed_a_len(5, 5)));
    }
    EXPECT_EQ(r4->size(), 4 * sgemm_packed_a_len(5, 5));
    EXPECT_EQ(r2->size(), 2 * sgemm_packed_a_len(10, 5));
    EXPECT_EQ(prepared_weight_cache_size_f32(), 4u);
    b[0] += 1.0f;  // changed (sampled) contents: the slot refuses to serve it
    EXPECT_EQ(prepared_packed_panels(first, b.data(), b.size(), 5, 20, false), nullptr);
    EXPECT_EQ(prepared_packed_row_panels(rows4, b.data(), b.size(), 4, 5, 5), nullptr);
    release_prepared_weight(first);
    release_prepared_weight(other);
    release_prepared_weight(rows4);
    release_prepared_weight(rows2);
  }
  EXPECT_EQ(prepared_weight_cache_size_f32(), 0u);
}

}  // namespace
}  // namespace dovra::ep_cpu::gemm
