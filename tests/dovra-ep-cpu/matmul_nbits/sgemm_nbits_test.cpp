// Block-quantised weights through the packed SGEMM: the panel dequantisers
// (one column, eight columns in every ISA body, bit for bit), the jobs'
// bias and column split, and the products against the reference decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm_nbits.hpp"
#include "dovra-support/cpu_features.hpp"
#include "dovra-support/panic.hpp"
#include "nbits_test_weights.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

using nbits_test::QuantWeights;
using nbits_test::random_floats;
using nbits_test::random_weights;
using nbits_test::reference_dequant;
using nbits_test::reference_product;

// Row n of the kernel's B is column n of the SGEMM's W, in the same byte
// layout for 4- and 8-bit codes and their zero points.
NBitsWeightView view_of(const QuantWeights& w) {
  return NBitsWeightView{w.b.data(), w.b.size(), w.zero_points ? w.zero_points->data() : nullptr,
                         w.zero_points ? w.zero_points->size() : 0, w.bs, w.kb()};
}
BlockScaleView scales_of(const QuantWeights& w) {
  return BlockScaleView{BlockScaleKind::F32, w.scales.data(), w.scales.size()};
}

// C = A * W (+ bias) on the driver of the weights' bit width.
std::vector<float> product(const QuantWeights& w, const std::vector<float>& a, uint64_t m,
                           const std::vector<float>& bias = {}) {
  std::vector<float> c(m * w.n, std::numeric_limits<float>::quiet_NaN());
  if (w.bits == 4) {
    sgemm_nbits4(a.data(), a.size(), view_of(w), scales_of(w), bias, c.data(), c.size(), m, w.k, w.n);
  } else {
    NbitsPanelSource source{view_of(w), scales_of(w), bias.empty() ? nullptr : bias.data(), bias.size()};
    sgemm_nbits_columns(sgemm_nbits8_job, a.data(), a.size(), source, c.data(), c.size(), m, w.k, w.n);
  }
  return c;
}

// The weight of depth t in every column, exactly: A is the unit row e_t.
std::vector<float> weights_at(const QuantWeights& w, uint64_t t) {
  std::vector<float> a(w.k, 0.0f);
  a[t] = 1.0f;
  return product(w, a, 1);
}

TEST(SgemmNbits, CodesDequantiseByTheRule) {
  QuantWeights four{2, 32, 4, 16};
  four.b.assign(32, 0x99);  // every code 9
  four.b[0] = 0xF0;         // column 0: depth 0 code 0, depth 1 code 15
  four.scales = {0.5f, 0.5f, 1.0f, 2.0f};
  EXPECT_EQ(weights_at(four, 0)[0], -4.0f);
  EXPECT_EQ(weights_at(four, 1)[0], 3.5f);
  four.zero_points = std::vector<uint8_t>{0x00, 0x73};  // column 1: block 0 -> 3, block 1 -> 7
  EXPECT_EQ(weights_at(four, 5)[1], (9.0f - 3.0f) * 1.0f);
  EXPECT_EQ(weights_at(four, 20)[1], (9.0f - 7.0f) * 2.0f);

  QuantWeights eight{1, 16, 8, 16};
  eight.b.assign(16, 128);
  eight.b[3] = 110;
  eight.scales = {1e30f};
  EXPECT_EQ(weights_at(eight, 0)[0], 0.0f);  // 128 without zero points, any finite scale
  eight.scales = {2.0f};
  eight.zero_points = std::vector<uint8_t>{100};
  EXPECT_EQ(weights_at(eight, 3)[0], 20.0f);

  const uint16_t half = 0x3800, bf = 0x3F00;
  EXPECT_EQ(block_scale_at(BlockScaleView{BlockScaleKind::F16, &half, 1}, 0), 0.5f);
  EXPECT_EQ(block_scale_at(BlockScaleView{BlockScaleKind::Bf16, &bf, 1}, 0), 0.5f);
  EXPECT_THROW(block_scale_at(BlockScaleView{BlockScaleKind::F16, &half, 1}, 1), support::InternalFault);
}

TEST(SgemmNbits, EightColumnBodiesEqualTheOneColumnFormBitForBit) {
  const uint64_t panel_len = 256 * kSgemmNr;
  for (const Nbits4DequantVariant& v : nbits4_dequant_variants()) {
    if (v.tier > support::isa_tier()) continue;
    for (uint64_t bs : {16, 32, 128})
      for (bool zp : {false, true})
        for (BlockScaleKind kind : {BlockScaleKind::F32, BlockScaleKind::F16}) {
          QuantWeights w = random_weights(11, 600, 4, bs, zp, false, static_cast<unsigned>(bs));
          std::vector<uint16_t> halves(w.scales.size());
          for (size_t i = 0; i < halves.size(); ++i) halves[i] = f32_to_f16_value(w.scales[i]);
          BlockScaleView scales = kind == BlockScaleKind::F32
                                      ? scales_of(w)
                                      : BlockScaleView{kind, halves.data(), halves.size()};
          // depth start, depth count: whole blocks, a ragged tail, the last block's real part
          for (auto [kb, kc] : {std::pair<uint64_t, uint64_t>{0, 256}, {256, 77}, {512, 88}}) {
            SCOPED_TRACE(::testing::Message() << v.name << " bs " << bs << " zp " << zp << " kb " << kb);
            std::vector<float> want(panel_len, -1.0f), got(panel_len, -1.0f);
            for (uint64_t l = 0; l < 8; ++l)
              dequant_nbits4_col(view_of(w), scales, 2 + l, kb, kc, 5 + l, want.data(), panel_len);
            v.cols8(view_of(w), scales, 2, kb, kc, 5, got.data(), panel_len);
            EXPECT_EQ(std::memcmp(want.data(), got.data(), panel_len * sizeof(float)), 0);
          }
        }
  }
}

TEST(SgemmNbits, ProductsMatchTheReferenceDecoder) {
  const struct {
    uint64_t bits, bs, k, n, m;
    bool zero_points, bias;
  } cases[] = {
      {4, 16, 40, 20, 2, false, true},    // third block partly used; jobs of 16 and 4 columns
      {4, 32, 300, 37, 7, true, false},   // two depth blocks
      {4, 128, 600, 9, 13, true, true},
      {4, 4, 36, 10, 3, true, false},     // block size not a multiple of 8: one-column form
      {4, 12, 50, 17, 6, false, true},
      {8, 16, 40, 20, 2, true, true},
      {8, 64, 300, 33, 9, false, false},
      {8, 256, 520, 7, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << "-bit bs " << c.bs << " k " << c.k << " n " << c.n);
    QuantWeights w = random_weights(c.n, c.k, c.bits, c.bs, c.zero_points, false, 11);
    std::vector<float> a = random_floats(c.m * c.k, 12);
    std::vector<float> bias = c.bias ? random_floats(c.n, 13) : std::vector<float>{};
    std::vector<float> got = product(w, a, c.m, bias);
    auto ref = reference_product(a, reference_dequant(w), bias, c.m, c.n, c.k);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref.y[i], ref.bound[i]) << i;
  }
}

TEST(SgemmNbits, ParallelPackingOfAEqualsTheSerialOne) {
  for (uint64_t m : {1, 6, 37, 200}) {
    const std::vector<float> a = random_floats(m * 19, static_cast<unsigned>(m));
    EXPECT_EQ(sgemm_packed_a_parallel(a.data(), a.size(), m, 19), sgemm_packed_a(a.data(), a.size(), m, 19)) << m;
  }
}

TEST(SgemmNbits, EmptyDepthIsTheBiasAndEmptyShapesWriteNothing) {
  QuantWeights w{3, 0, 4, 16};
  w.scales = {};
  std::vector<float> c(6, -7.0f);
  const std::vector<float> bias{1, 2, 3};
  sgemm_nbits4(nullptr, 0, view_of(w), scales_of(w), bias, c.data(), c.size(), 2, 0, 3);
  EXPECT_EQ(c, (std::vector<float>{1, 2, 3, 1, 2, 3}));
  sgemm_nbits4(nullptr, 0, view_of(w), scales_of(w), {}, c.data(), c.size(), 2, 0, 3);
  EXPECT_EQ(c, std::vector<float>(6, 0.0f));
  std::vector<float> untouched(6, -7.0f);
  sgemm_nbits4(nullptr, 0, view_of(w), scales_of(w), bias, untouched.data(), 6, 0, 4, 3);
  EXPECT_EQ(untouched, std::vector<float>(6, -7.0f));
}

TEST(SgemmNbits, BrokenContractsAreFaults) {
  QuantWeights w = random_weights(4, 32, 4, 16, true, false, 5);
  std::vector<float> a(32, 1.0f), c(4);
  NBitsWeightView short_data = view_of(w);
  short_data.len -= 1;  // the last column ends past the data
  EXPECT_THROW(sgemm_nbits4(a.data(), a.size(), short_data, scales_of(w), {}, c.data(), c.size(), 1, 32, 4),
               support::InternalFault);
  BlockScaleView short_scales = scales_of(w);
  short_scales.len -= 1;
  EXPECT_THROW(sgemm_nbits4(a.data(), a.size(), view_of(w), short_scales, {}, c.data(), c.size(), 1, 32, 4),
               support::InternalFault);
  const std::vector<float> short_bias{1, 2, 3};
  EXPECT_THROW(sgemm_nbits4(a.data(), a.size(), view_of(w), scales_of(w), short_bias, c.data(), c.size(), 1, 32, 4),
               support::InternalFault);
}

}  // namespace
}  // namespace dovra::ep_cpu::gemm
