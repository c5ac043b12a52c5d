// MatMulNBits weight preparation: the dequantised forms against the
// reference decoder, the quantised forms' contents, the group-index check,
// the block reader, the timing line and the per-kernel caches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/form_cache.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/prepared_forms.hpp"
#include "nbits_test_weights.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

using namespace nbits_test;

template <class T>
std::vector<T> as_vector(const PreparedBuffer<T>& b) {
  return {b.begin(), b.end()};
}

// The weight inputs as tensors, and views of them.
struct Inputs {
  T b, scales, zero_points, g_idx;
  bool has_zp = false, has_g = false;
  explicit Inputs(const QuantWeights& w)
      : b(w.b_tensor()), scales(w.scales_tensor()), has_zp(w.zero_points.has_value()),
        has_g(w.g_idx.has_value()) {
    if (has_zp) zero_points = w.zp_tensor();
    if (has_g) g_idx = w.g_idx_tensor();
    vb = view(b);
    vs = view(scales);
    if (has_zp) vz = view(zero_points);
    if (has_g) vg = view(g_idx);
  }
  NbitsWeightInputs weights() const {
    return {&vb, &vs, has_zp ? &vz : nullptr, has_g ? &vg : nullptr};
  }
  ep::TensorView vb, vs, vz, vg;
};

NbitsGeometry geometry_of(const QuantWeights& w) { return NbitsGeometry{w.k, w.n, w.bits, w.bs}; }

TEST(NbitsWeights, DequantisedFormsEqualTheReferenceBitForBit) {
  const struct {
    uint64_t bits, bs, k, n;
    bool zp, g_idx;
  } cases[] = {
      {4, 32, 40, 5, false, false}, {4, 16, 70, 9, true, false}, {4, 32, 100, 6, true, true},
      {2, 16, 50, 7, true, false},  {2, 64, 64, 3, false, true}, {8, 16, 40, 4, true, false},
      {8, 128, 300, 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << "-bit bs " << c.bs << " k " << c.k);
    QuantWeights w = random_weights(c.n, c.k, c.bits, c.bs, c.zp, c.g_idx, 21);
    Inputs in(w);
    const std::vector<float> want = reference_dequant(w);
    auto nk = dequantize_nbits_weights(geometry_of(w), in.weights(), true);
    auto kn = dequantize_nbits_weights(geometry_of(w), in.weights(), false);
    ASSERT_TRUE(nk.is_ok() && kn.is_ok());
    EXPECT_EQ(nk.value(), want);
    for (uint64_t r = 0; r < c.n; ++r)
      for (uint64_t t = 0; t < c.k; ++t) ASSERT_EQ(kn.value()[t * c.n + r], want[r * c.k + t]);
  }
}

TEST(NbitsWeights, DefaultAndPackedZeroPoints) {
  // 4-bit code 8 without zero points is 0 for every scale.
  QuantWeights four{1, 32, 4, 32};
  four.b.assign(16, 0x88);
  four.scales = {123.0f};
  Inputs a(four);
  EXPECT_EQ(dequantize_nbits_weights(geometry_of(four), a.weights(), true).value(), std::vector<float>(32, 0.0f));
  // 2-bit zero points 0b11100100: blocks 0..3 use 0, 1, 2, 3.
  QuantWeights two{1, 64, 2, 16};
  two.b.assign(16, 0xFF);  // every code 3
  two.scales = {1.0f, 1.0f, 1.0f, 1.0f};
  two.zero_points = std::vector<uint8_t>{0b11100100};
  Inputs b(two);
  std::vector<float> got = dequantize_nbits_weights(geometry_of(two), b.weights(), true).value();
  for (uint64_t block = 0; block < 4; ++block) EXPECT_EQ(got[block * 16], 3.0f - static_cast<float>(block));
  // A Float16 scale is widened, then multiplies once.
  QuantWeights h{1, 16, 4, 16};
  h.b.assign(8, 0x3B);  // codes 11 and 3
  h.scales = {0.0f};
  Inputs c(h);
  const uint16_t third = f32_to_f16_value(1.0f / 3.0f);
  c.scales = make(ir::DataType::Float16, {1}, std::vector<uint16_t>{third});
  c.vs = view(c.scales);
  got = dequantize_nbits_weights(geometry_of(h), c.weights(), true).value();
  EXPECT_EQ(got[0], 3.0f * f16_to_f32_value(third));
  EXPECT_EQ(got[1], -5.0f * f16_to_f32_value(third));
}

TEST(NbitsWeights, QuantisedFormsOfAPartialBlock) {
  // K = 40 in blocks of 32: the second block has 8 real elements.
  QuantWeights w = random_weights(3, 40, 4, 32, true, false, 31);
  Inputs in(w);
  const std::vector<float> ref = reference_dequant(w);
  Int8PrepackedWeights i8 = build_int8_prepack(geometry_of(w), in.weights()).value();
  ASSERT_EQ(i8.weights.size(), 3u * 2 * 32);
  for (uint64_t r = 0; r < 3; ++r)
    for (uint64_t b = 0; b < 2; ++b) {
      int32_t sum = 0;
      for (uint64_t j = 0; j < 32; ++j) {
        const int8_t v = i8.weights[(r * 2 + b) * 32 + j];
        const uint64_t t = b * 32 + j;
        if (t >= 40) {
          EXPECT_EQ(v, 0) << "padding";
          continue;
        }
        EXPECT_EQ(static_cast<float>(v) * w.scales[r * 2 + b], ref[r * 40 + t]);
        sum += v;
      }
      EXPECT_EQ(i8.block_sums[r * 2 + b], sum);
    }
  EXPECT_EQ(as_vector(i8.scales), w.scales);

  // The u8 prepack in tiles of eight rows: 11 columns make a whole tile and
  // a tile of three; K = 40 a whole block and one of 8.
  QuantWeights w8 = random_weights(11, 40, 8, 32, true, false, 32);
  Inputs in8(w8);
  U8PrepackedWeights u8 = build_u8_prepack(geometry_of(w8), in8.weights()).value();
  ASSERT_EQ(u8.weights.size(), 11u * 40);
  ASSERT_TRUE(u8.zero_points.has_value());
  std::vector<bool> seen(11 * 40, false);
  for (uint64_t r = 0; r < 11; ++r) {
    for (uint64_t t = 0; t < 40; ++t) {
      const U8BlockAt at = u8_block_at(r, t / 32, 40, 32, 2, 11);
      const uint64_t where = at.weights + t % 32;
      ASSERT_LT(where, seen.size());
      EXPECT_FALSE(seen[where]) << r << " " << t;
      seen[where] = true;
      EXPECT_EQ(u8.weights[where], w8.b[(r * 2 + t / 32) * 32 + t % 32]);
    }
    for (uint64_t b = 0; b < 2; ++b) {
      const uint64_t at = u8_block_at(r, b, 40, 32, 2, 11).index;
      EXPECT_EQ(u8.scales[at], w8.scales[r * 2 + b]);
      EXPECT_EQ((*u8.zero_points)[at], (*w8.zero_points)[r * 2 + b]);
      EXPECT_EQ(u8.offset(at), w8.scales[r * 2 + b] * static_cast<float>((*w8.zero_points)[r * 2 + b]));
    }
  }
  // Column 9 (the narrow tile's second), block 1 (8 elements): after the
  // tile's three 32-byte blocks 0 and its first column's 8 bytes.
  EXPECT_EQ(u8_block_at(9, 1, 40, 32, 2, 11).weights, 8u * 40 + 3 * 32 + 8);
  EXPECT_EQ(u8_block_at(9, 1, 40, 32, 2, 11).index, 8u * 2 + 3 + 1);
  w8.zero_points.reset();
  Inputs no_zp(w8);
  U8PrepackedWeights u8d = build_u8_prepack(geometry_of(w8), no_zp.weights()).value();
  EXPECT_FALSE(u8d.zero_points.has_value());
  EXPECT_EQ(u8d.offset(1), w8.scales[2] * 128.0f);  // column 1, block 0

  NbitsPackedWeights packed = build_packed_weights(in.weights()).value();
  EXPECT_EQ(as_vector(packed.b), w.b);
  EXPECT_EQ(as_vector(packed.scales), w.scales);
  ASSERT_TRUE(packed.zero_points.has_value());
  EXPECT_EQ(as_vector(*packed.zero_points), *w.zero_points);
}

TEST(NbitsWeights, GroupIndexOutsideTheBlocksFails) {
  QuantWeights w = random_weights(2, 40, 4, 32, false, true, 41);  // k_blocks 2
  const struct {
    std::vector<int32_t> g_idx;
    std::string text;
  } cases[] = {
      {[] { std::vector<int32_t> g(64, 1); g[50] = 2; return g; }(), "g_idx[50]=2 is outside 0..2"},
      {[] { std::vector<int32_t> g(40, 0); g[3] = -1; return g; }(), "g_idx[3]=-1 is outside 0..2"},
  };
  for (const auto& c : cases) {
    Inputs in(w);
    in.g_idx = i32({c.g_idx.size()}, c.g_idx);
    in.vg = view(in.g_idx);
    auto r = dequantize_nbits_weights(geometry_of(w), in.weights(), true);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(), "kernel execution failed: MatMulNBits: " + c.text);
  }
}

TEST(NbitsWeights, BlockReaderWithoutRowStride) {
  const std::vector<uint8_t> bytes{0x21, 0x43, 0x65, 0x87};  // 2-bit blocks of 4: one byte each
  const std::vector<float> scales{1, 2, 3, 4};
  const std::vector<uint8_t> zp{0b00011011};  // blocks 0..3: 3, 2, 1, 0
  BlockQuantizedRows rows{bytes, scales, std::span<const uint8_t>(zp), 2, 4};
  EXPECT_EQ(rows.block(2).zero_point, 1);
  EXPECT_EQ(rows.block(2).scale, 3.0f);
  EXPECT_EQ(rows.element(9), (static_cast<float>((0x65 >> 2) & 3) - 1.0f) * 3.0f);
  rows.zero_points.reset();
  EXPECT_EQ(rows.element(0), (1.0f - 2.0f) * 1.0f);
  EXPECT_THROW(rows.block(4), support::InternalFault);
}

TEST(NbitsWeights, TimingLineFormat) {
  EXPECT_EQ(prepack_profile_line("dequant-nk", 3, 12.345, 4096, 1.005, 1024),
            "[mm_prepack] phase=dequant-nk calls=3 prepack_total=12.3ms cum_bytes=4096 this=1.00ms "
            "this_bytes=1024\n");
}

TEST(NbitsFormCache, FilledOnceAndOnlyForTheSameContent) {
  QuantWeights w = random_weights(2, 32, 4, 32, false, false, 51);
  Inputs in(w);
  FormCache<std::vector<float>> cache;
  std::atomic<int> builds{0};
  auto build = [&]() -> ep::EpResult<std::vector<float>> {
    ++builds;
    return dequantize_nbits_weights(geometry_of(w), in.weights(), true);
  };
  const char* fault = "constant MatMulNBits prepack was just initialized";
  auto first = obtain_form(cache, true, in.weights(), build, fault).value();
  auto second = obtain_form(cache, true, in.weights(), build, fault).value();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(first.get(), second.get());
  // Not constant: built for the call, the cell untouched.
  auto once = obtain_form(cache, false, in.weights(), build, fault).value();
  EXPECT_EQ(builds.load(), 2);
  EXPECT_NE(once.get(), first.get());
  // The same address with other contents is not served the stored form.
  in.b.bytes[0] ^= 0xFF;
  in.vb = view(in.b);
  auto changed = obtain_form(cache, true, in.weights(), build, fault).value();
  EXPECT_EQ(builds.load(), 3);
  EXPECT_NE(*changed, *first);
  // Concurrent first calls: one stored form for all.
  FormCache<std::vector<float>> shared;
  std::vector<std::shared_ptr<const std::vector<float>>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = obtain_form(shared, true, in.weights(), build, fault).value(); });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i].get(), got[0].get());
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
