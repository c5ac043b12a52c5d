// The AMX int8 path: the tile layout of the repacked weights, and the chunk
// through a scalar model of the tile product, which must give the int8 row
// body's bits for every row (the 128 offset of the activation codes taken
// back through the column block sums); the tile kernel itself where the
// processor has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/column_tiles.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/row_drivers.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "matmul_nbits/nbits_body_fixtures.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

Int8PrepackedWeights prepack_of(const nbits_test::QuantWeights& q) {
  const kernel_test::T b = q.b_tensor(), s = q.scales_tensor();
  const kernel_test::T zp = q.zero_points ? q.zp_tensor() : kernel_test::T{};
  const ep::TensorView vb = kernel_test::view(b), vs = kernel_test::view(s);
  const ep::TensorView vz = q.zero_points ? kernel_test::view(zp) : ep::TensorView{};
  NbitsWeightInputs in{&vb, &vs, q.zero_points ? &vz : nullptr, nullptr};
  auto form = build_int8_prepack(NbitsGeometry{q.k, q.n, 4, q.bs}, in);
  EXPECT_TRUE(form.is_ok());
  return std::move(form).value();
}

TEST(NbitsAmx, RepackedTilesHoldEachColumnsCodesByFour) {
  auto q = nbits_test::random_weights(20, 100, 4, 32, true, false, 5);
  Int8PrepackedWeights w = prepack_of(q);
  const uint64_t padded = 128, group_bytes = padded / 4 * 64;
  const Int8ColumnTiles t = build_int8_column_tiles(w, NbitsGeometry{100, 20, 4, 32});
  const std::span<const int8_t> tiles = t.tiles.span();
  ASSERT_EQ(tiles.size(), 2 * group_bytes);
  for (uint64_t n = 0; n < 32; ++n)
    for (uint64_t k = 0; k < padded; ++k) {
      const int8_t want = n < 20 ? w.weights[n * padded + k] : 0;
      ASSERT_EQ(tiles[n / 16 * group_bytes + k / 4 * 64 + n % 16 * 4 + k % 4], want) << n << " " << k;
    }
}

TEST(NbitsAmx, ModelChunksEqualTheInt8RowBody) {
  const struct {
    uint64_t m, n, k, bs;
    bool zp;
  } cases[] = {{16, 32, 128, 32, false}, {17, 20, 100, 32, true}, {33, 17, 300, 128, true},
               {5, 40, 512, 256, false}};
  for (const auto& c : cases) {
    auto q = nbits_test::random_weights(c.n, c.k, 4, c.bs, c.zp, false, 11);
    Int8PrepackedWeights w = prepack_of(q);
    std::vector<float> a = nbits_test::random_floats(c.m * c.k, 3);
    for (uint64_t t = 0; t < c.k; ++t) a[t] = 0.0f;  // a row of zeros: all codes 128
    const NbitsGeometry shape{c.k, c.n, 4, c.bs};
    const Int8ColumnTiles tiles = build_int8_column_tiles(w, shape);
    const AmxInt8Env env = amx_int8_env(a, tiles, shape);
    EXPECT_EQ(env.k_step, std::min<uint64_t>(c.bs, 64));
    std::vector<float> got(c.m * c.n, -1.0f), tile_got(c.m * c.n, -1.0f), want(c.m * c.n);
    for (uint64_t first = 0, chunk = 0; first < got.size(); first += 16 * c.n, ++chunk) {
      const uint64_t len = std::min<uint64_t>(16 * c.n, got.size() - first);
      amx_int8_chunk_model(env, chunk, std::span<float>(got).subspan(first, len));
      if (amx_tiles_usable()) amx_int8_chunk(env, chunk, std::span<float>(tile_got).subspan(first, len));
    }
    for (uint64_t r = 0; r < c.m; ++r) {
      U8ActivationRow row = quantize_activation_row_u8(std::span<const float>(a).subspan(r * c.k, c.k),
                                                       c.k, shape.padded_k(), c.bs);
      I8U8Env e{w.weights, w.block_sums, w.scales, row.codes, row.scales, c.bs, shape.k_blocks(), 0};
      gemv_i8_u8_rows(e, 0, want.data() + r * c.n, c.n);
    }
    for (uint64_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(nbits_test::same_bits(got[i], want[i])) << c.m << "x" << c.n << " at " << i;
      if (amx_tiles_usable()) ASSERT_TRUE(nbits_test::same_bits(tile_got[i], want[i])) << i;
    }
    for (uint64_t j = 0; j < c.n; ++j) EXPECT_EQ(got[j], 0.0f);
  }
  if (!amx_tiles_usable()) std::cout << "[ skipped  ] the tile kernel: no AMX here\n";
}

// Several activation rows through the column tiles give, for every row,
// the int8 row body's bits: ragged N and K, every row count mod 4, blocks of
// 16 to 128, and weights and codes at their extremes (|q - z| = 15 against
// codes 255 and 1) where a 16-bit pair sum would saturate if it could.
TEST(NbitsAmx, ColumnTilesEqualTheInt8RowBody) {
  if (!int8_column_tiles_serve(IsaTier::Avx2)) GTEST_SKIP() << "no AVX2 here";
  const struct {
    uint64_t m, n, k, bs;
    bool zp;
    int extreme;  // 0: random; 1: q = 15, z = 0; -1: q = 0, z = 15
  } cases[] = {{1, 16, 64, 16, false, 0},  {2, 20, 100, 32, true, 0},  {7, 33, 300, 128, true, 0},
               {9, 48, 256, 64, false, 0}, {5, 17, 96, 32, true, 1},   {6, 31, 160, 32, true, -1}};
  for (const auto& c : cases) {
    auto q = nbits_test::random_weights(c.n, c.k, 4, c.bs, c.zp, false, 17);
    if (c.extreme != 0) {
      std::fill(q.b.begin(), q.b.end(), uint8_t{c.extreme > 0 ? 0xFF : 0x00});
      std::fill(q.zero_points->begin(), q.zero_points->end(), uint8_t{c.extreme > 0 ? 0x00 : 0xFF});
    }
    Int8PrepackedWeights w = prepack_of(q);
    std::vector<float> a = nbits_test::random_floats(c.m * c.k, 5);
    if (c.extreme != 0)
      for (uint64_t i = 0; i < a.size(); ++i) a[i] = i % 3 == 0 ? -2.0f : 2.0f;
    const NbitsGeometry shape{c.k, c.n, 4, c.bs};
    const Int8ColumnTiles tiles = build_int8_column_tiles(w, shape);
    std::vector<float> got(c.m * c.n, -1.0f), want(c.m * c.n);
    int8_column_tiles_driver(a, tiles, got, c.m, shape);
    for (uint64_t r = 0; r < c.m; ++r) {
      U8ActivationRow row = quantize_activation_row_u8(std::span<const float>(a).subspan(r * c.k, c.k),
                                                       c.k, shape.padded_k(), c.bs);
      I8U8Env e{w.weights, w.block_sums, w.scales, row.codes, row.scales, c.bs, shape.k_blocks(), 0};
      gemv_i8_u8_rows(e, 0, want.data() + r * c.n, c.n);
    }
    for (uint64_t i = 0; i < want.size(); ++i)
      ASSERT_TRUE(nbits_test::same_bits(got[i], want[i]))
          << c.m << "x" << c.n << "x" << c.k << " block " << c.bs << " at " << i << ": " << got[i]
          << " vs " << want[i];
  }
}

TEST(NbitsAmx, ActivationRowCodes) {
  // Zeros give 128 and scale 0; a lone 3.0 gives 255 and 3/127; halves
  // round away from zero; positions past K stay 128.
  std::vector<float> x = {0.0f, 0.0f, 3.0f, 0.0f, 2.5f * 3.0f / 127.0f, -2.5f * 3.0f / 127.0f};
  U8ActivationRow r = quantize_activation_row_u8(x, 6, 32, 16);
  EXPECT_EQ(r.codes[2], 255);
  EXPECT_FLOAT_EQ(r.scales[0], 3.0f / 127.0f);
  EXPECT_EQ(r.codes[0], 128);
  EXPECT_EQ(r.codes[4], 131);
  EXPECT_EQ(r.codes[5], 125);
  EXPECT_EQ(r.codes[20], 128);
  EXPECT_EQ(r.scales[1], 0.0f);
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
