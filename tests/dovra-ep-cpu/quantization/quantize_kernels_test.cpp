// The Q/DQ kernels through the provider's registry: layouts (per tensor,
// per axis, blocked), ties, infinities and NaN, Int32 saturation, the
// refusals and their texts, DynamicQuantizeLinear's parameters, the E2M1
// encoder, and the vector runs against the scalar ones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/quantization/quantize.hpp"
#include "dovra-ep-cpu/kernels/quantization/quantize_runs.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::unique_ptr<ep::Kernel> kernel(const std::string& op, uint64_t opset, Attrs attrs = {}) {
  ir::Node node;
  node.name = "q";
  node.op_type = op;
  node.attributes = std::move(attrs);
  auto k = op == "QuantizeLinear"     ? create_quantize_linear_kernel(node, {})
           : op == "DequantizeLinear" ? create_dequantize_linear_kernel(node, {})
                                      : create_dynamic_quantize_linear_kernel(node, {});
  EXPECT_TRUE(k.is_ok()) << (k.is_ok() ? "" : k.error().display());
  (void)opset;
  return k.is_ok() ? std::move(k).value() : nullptr;
}

T u8(std::vector<uint64_t> d, const std::vector<uint8_t>& v) { return make(DT::Uint8, d, v); }
T i8(std::vector<uint64_t> d, const std::vector<int8_t>& v) { return make(DT::Int8, d, v); }

TEST(QuantizeLinear, ValuesTiesInfinitiesAndNaN) {
  auto k = kernel("QuantizeLinear", 13);
  const T x = f32({8}, {2.5f, 3.5f, -2.5f, kInf, -kInf, kNaN, 1e30f, -0.5f});
  const T s = f32({}, {1.0f});
  {
    const T z = i8({}, {0});
    T y = out(DT::Int8, {8});
    ASSERT_TRUE(run(*k, {&x, &s, &z}, {&y}).is_ok());
    EXPECT_EQ(values<int8_t>(y), (std::vector<int8_t>{2, 4, -2, 127, -128, 0, 127, 0}));
  }
  {
    const T z = u8({}, {250});  // NaN gives the zero point; infinities the limits
    T y = out(DT::Uint8, {8});
    ASSERT_TRUE(run(*k, {&x, &s, &z}, {&y}).is_ok());
    EXPECT_EQ(values<uint8_t>(y), (std::vector<uint8_t>{252, 254, 248, 255, 0, 250, 255, 250}));
  }
  {
    const T z = i32({}, {2147483000});  // Int32 saturates at its limits
    T y = out(DT::Int32, {8});
    ASSERT_TRUE(run(*k, {&x, &s, &z}, {&y}).is_ok());
    const int32_t mx = std::numeric_limits<int32_t>::max(), mn = std::numeric_limits<int32_t>::min();
    EXPECT_EQ(values<int32_t>(y), (std::vector<int32_t>{2147483002, 2147483004, 2147482998, mx, mn,
                                                         2147483000, mx, 2147483000}));
  }
}

TEST(QuantizeLinear, LayoutsPerAxisAndBlocked) {
  // x [2, 3, 4] = 0..23; scale j for axis 1, k / 2 blocked on axis 2.
  std::vector<float> xs(24);
  for (int i = 0; i < 24; ++i) xs[i] = static_cast<float>(i);
  const T x = f32({2, 3, 4}, xs);
  struct Case {
    Attrs attrs;
    std::vector<float> scales;
    std::vector<uint64_t> (*scale_of)(void);
  };
  auto check = [&](Attrs attrs, std::vector<float> scales, auto index) {
    auto k = kernel("QuantizeLinear", 21, attrs);
    const T s = f32({scales.size()}, scales);
    T y = out(DT::Uint8, {2, 3, 4});
    ASSERT_TRUE(run(*k, {&x, &s}, {&y}).is_ok());
    const auto got = values<uint8_t>(y);
    for (uint64_t i = 0; i < 24; ++i) {
      const float q = std::nearbyint(xs[i] / scales[index(i / 12, (i / 4) % 3, i % 4)]);
      EXPECT_EQ(got[i], static_cast<uint8_t>(std::min(q, 255.0f))) << i;
    }
  };
  check({{"axis", Attr{int64_t{1}}}}, {1.0f, 0.5f, 0.25f}, [](uint64_t, uint64_t j, uint64_t) { return j; });
  check({{"axis", Attr{int64_t{-1}}}}, {1.0f, 2.0f, 4.0f, 8.0f}, [](uint64_t, uint64_t, uint64_t k) { return k; });
  check({{"axis", Attr{int64_t{2}}}, {"block_size", Attr{int64_t{2}}}}, {1.0f, 0.125f},
        [](uint64_t, uint64_t, uint64_t k) { return k / 2; });
  check({{"axis", Attr{int64_t{2}}}, {"block_size", Attr{int64_t{3}}}}, {0.5f, 2.0f},
        [](uint64_t, uint64_t, uint64_t k) { return k / 3; });
  // One scale is per tensor whatever the axis says.
  check({{"axis", Attr{int64_t{7}}}}, {0.5f}, [](uint64_t, uint64_t, uint64_t) { return 0; });
}

TEST(QuantizeLinear, Refusals) {
  const T x = f32({2, 3, 4}, std::vector<float>(24, 1.0f));
  struct Case {
    Attrs attrs;
    T scale;
    std::optional<T> zp;
    DT out;
    std::string text;
  };
  const Case cases[] = {
      {{}, f32({}, {1.0f}), std::nullopt, DT::Int8,
       "QuantizeLinear: output dtype Int8 must match zero_point dtype Uint8"},
      {{}, f32({}, {0.0f}), std::nullopt, DT::Uint8, "QuantizeLinear: scale values must be finite and positive"},
      {{}, f32({}, {-1.0f}), std::nullopt, DT::Uint8, "QuantizeLinear: scale values must be finite and positive"},
      {{}, f32({1, 3}, {1, 1, 1}), std::nullopt, DT::Uint8, "QuantizeLinear: scale must be a scalar or 1-D tensor"},
      {{{"axis", Attr{int64_t{3}}}}, f32({3}, {1, 1, 1}), std::nullopt, DT::Uint8,
       "QuantizeLinear: axis 3 is out of range for rank 3"},
      {{}, f32({3}, {1, 1, 1}), u8({1, 3}, {0, 0, 0}), DT::Uint8,
       "QuantizeLinear: zero_point must be a scalar or 1-D tensor"},
      {{}, f32({3}, {1, 1, 1}), u8({2}, {0, 0}), DT::Uint8,
       "QuantizeLinear: zero_point must be scalar or have the same length as scale"},
      {{{"axis", Attr{int64_t{2}}}}, f32({3}, {1, 1, 1}), std::nullopt, DT::Uint8,
       "QuantizeLinear: scale length 3 does not match expected blocked axis length 4"},
      {{}, f32({}, {1.0f}), make(DT::Int16, {}, std::vector<int16_t>{0}), DT::Int16,
       "QuantizeLinear: only Int8, Uint8, and Int32 quantized tensors are supported, got Int16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = kernel("QuantizeLinear", 13, c.attrs);
    T y = out(c.out, {2, 3, 4});
    const auto before = y.bytes;
    std::vector<const T*> in{&x, &c.scale};
    if (c.zp) in.push_back(&*c.zp);
    auto r = run(*k, in, {&y});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(), "kernel execution failed: " + c.text);
    EXPECT_EQ(y.bytes, before);
  }
}

TEST(QuantizeLinear, UnhonouredAttributesRefuseTheNode) {
  ir::Node node;
  node.name = "q7";
  node.op_type = "QuantizeLinear";
  node.attributes = {{"saturate", Attr{int64_t{0}}}};
  auto k = create_quantize_linear_kernel(node, {});
  ASSERT_TRUE(k.is_err());
  EXPECT_EQ(k.error().display(),
            "kernel execution failed: QuantizeLinear node 'q7': attribute 'saturate' = 0 is not supported");
  node.attributes = {{"saturate", Attr{int64_t{1}}}, {"output_dtype", Attr{int64_t{0}}}};
  EXPECT_TRUE(create_quantize_linear_kernel(node, {}).is_ok());
  node.attributes = {{"precision", Attr{int64_t{1}}}};
  EXPECT_TRUE(create_dequantize_linear_kernel(node, {}).is_err());
}

TEST(DequantizeLinear, ValuesHalfOutputsAndRefusals) {
  auto k = kernel("DequantizeLinear", 13, {{"axis", Attr{int64_t{0}}}});
  const T x = i8({2, 2}, {-128, 127, 0, 5});
  const T z = i8({2}, {1, -3});
  {
    const T s = f32({2}, {0.5f, 0.25f});
    T y = out(DT::Float32, {2, 2});
    ASSERT_TRUE(run(*k, {&x, &s, &z}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{-64.5f, 63.0f, 0.75f, 2.0f}));
  }
  {
    const T s = make(DT::Float16, {2}, std::vector<uint16_t>{0x3800, 0x3400});  // 0.5, 0.25
    T y = out(DT::Float16, {2, 2});
    ASSERT_TRUE(run(*k, {&x, &s, &z}, {&y}).is_ok());
    EXPECT_EQ(values<uint16_t>(y), (std::vector<uint16_t>{0xD408, 0x53E0, 0x3A00, 0x4000}));
    T wrong = out(DT::Float32, {2, 2});
    auto r = run(*k, {&x, &s, &z}, {&wrong});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(),
              "kernel execution failed: DequantizeLinear: output dtype Float32 must match scale dtype Float16");
  }
  {
    const T s = f32({2}, {0.5f, 0.25f});
    const T zu = u8({2}, {1, 3});
    T y = out(DT::Float32, {2, 2});
    auto r = run(*k, {&x, &s, &zu}, {&y});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(),
              "kernel execution failed: DequantizeLinear: zero_point dtype Uint8 must match input dtype Int8");
  }
}

TEST(DynamicQuantizeLinear, Parameters) {
  struct Case {
    std::vector<float> x;
    float scale;
    uint8_t zp;
    std::vector<uint8_t> y;
  };
  const Case cases[] = {
      {{0, 0, 0}, 1.0f, 0, {0, 0, 0}},
      {{1, 2, 3}, 3.0f / 255.0f, 0, {85, 170, 255}},
      {{-1, 1}, 2.0f / 255.0f, 127, {0, 254}},
      {{}, 1.0f, 0, {}},
      // NaN skipped in the range and quantised to 0; -min / scale is 127.49999 in f32
      {{kNaN, 2, -2, 1, 1, 1, 1, 1, 1, kNaN}, 4.0f / 255.0f, 127, {0, 254, 0, 191, 191, 191, 191, 191, 191, 0}},
  };
  auto k = kernel("DynamicQuantizeLinear", 11);
  for (const Case& c : cases) {
    const T x = f32({c.x.size()}, c.x);
    T y = out(DT::Uint8, {c.x.size()}), s = out(DT::Float32, {}), z = out(DT::Uint8, {});
    ASSERT_TRUE(run(*k, {&x}, {&y, &s, &z}).is_ok());
    EXPECT_EQ(values<float>(s)[0], c.scale);
    EXPECT_EQ(values<uint8_t>(z)[0], c.zp);
    EXPECT_EQ(values<uint8_t>(y), c.y);
  }
}

TEST(E2m1Encoder, NearestWithTiesToEvenCodes) {
  const std::pair<float, uint8_t> cases[] = {
      {0.25f, 0}, {0.75f, 2}, {1.25f, 2}, {1.75f, 4}, {2.5f, 4}, {3.5f, 6}, {5.0f, 6},
      {-0.25f, 0}, {-0.75f, 10}, {-2.5f, 12}, {-0.0f, 0}, {6.0f, 7}, {-6.0f, 15}, {1.5f, 3}};
  for (auto [x, code] : cases) EXPECT_EQ(quantization::encode_e2m1_nearest(x), code) << x;
}

TEST(QuantRuns, VectorBodiesMatchScalar) {
  const auto variants = quantization::quant_run_variants();
  if (!support::cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  for (uint64_t n : {0u, 1u, 7u, 8u, 9u, 31u, 1000u}) {
    std::vector<float> x(n);
    std::vector<uint8_t> q(n);
    for (uint64_t i = 0; i < n; ++i) {
      x[i] = std::ldexp(static_cast<float>(static_cast<int>(rng() % 2001) - 1000), -static_cast<int>(rng() % 8));
      q[i] = static_cast<uint8_t>(rng());
    }
    if (n > 3) x[1] = kNaN, x[2] = kInf, x[3] = -kInf;
    if (n > 4) x[4] = 2.5f;
    for (bool is_signed : {false, true})
      for (int32_t zp : is_signed ? std::vector<int32_t>{-128, 3, 127} : std::vector<int32_t>{0, 200, 255}) {
        const quantization::ByteQuantRun run{x.data(), n, 0.75f, zp, is_signed, 9};
        std::vector<uint8_t> a(n, 1), b(n, 2);
        variants[0].quantize(run, a.data());
        variants[1].quantize(run, b.data());
        EXPECT_EQ(a, b);
        std::vector<float> fa(n, 1), fb(n, 2);
        variants[0].dequantize(q.data(), n, is_signed, zp, 0.3f, fa.data());
        variants[1].dequantize(q.data(), n, is_signed, zp, 0.3f, fb.data());
        EXPECT_EQ(fa, fb);
      }
    EXPECT_EQ(variants[0].range(x.data(), n), variants[1].range(x.data(), n));
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
