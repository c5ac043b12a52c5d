// Cast and CastLike through the CPU provider's registry: the element rules
// of every pair (single rounding into float targets, truncation and
// saturation into integers), the layout paths, and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/cast/cast_convert.hpp"
#include "dovra-ep-cpu/kernels/cast/cast_scalar.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Tensor = kernel_test::T;

using kernel_test::row_major;

template <class C>
Tensor tensor(DT dtype, std::vector<uint64_t> dims, const std::vector<C>& values) {
  Tensor t{dtype, dims, row_major(dims), std::vector<uint8_t>(values.size() * sizeof(C) + 1)};
  if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), values.size() * sizeof(C));
  return t;
}

Tensor output(DT dtype, std::vector<uint64_t> dims, uint64_t width) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return Tensor{dtype, dims, row_major(dims), std::vector<uint8_t>(n * width + 1, 0xab)};
}

template <class C>
std::vector<C> values_of(const Tensor& t) {
  std::vector<C> v((t.bytes.size() - 1) / sizeof(C));
  if (!v.empty()) std::memcpy(v.data(), t.bytes.data(), v.size() * sizeof(C));
  return v;
}

// Over the bytes as they are: an empty tensor gives a null data pointer.
ep::TensorView raw_view(const Tensor& t) {
  return ep::TensorView::over(t.dtype, t.dims, t.strides, t.bytes.data(), t.bytes.size());
}

ep::EpResult<void> run_cast(std::optional<int64_t> to, std::vector<const Tensor*> in, Tensor& out,
                            const char* op = "Cast") {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.op_type = op;
  if (to) node.attributes["to"] = ir::AttributeValue{*to};
  auto k = provider->create_kernel(node, {}, 21);
  EXPECT_TRUE(k.is_ok()) << (k.is_ok() ? "" : k.error().display());
  std::vector<ep::TensorView> views;
  for (const Tensor* t : in) views.push_back(raw_view(*t));
  auto o = ep::TensorViewMut::over(out.dtype, out.dims, out.strides, out.bytes.data(), out.bytes.size());
  return k.value()->execute(views, std::span<ep::TensorViewMut>(&o, 1));
}

// One source tensor cast to `to`, read back as C.
template <class C, class S>
std::vector<C> cast(DT from, const std::vector<S>& src, DT to) {
  Tensor in = tensor(from, {src.size()}, src);
  Tensor out = output(to, {src.size()}, sizeof(C));
  auto r = run_cast(static_cast<int64_t>(to), {&in}, out);
  EXPECT_TRUE(r.is_ok()) << r.error().display();
  return values_of<C>(out);
}

TEST(CastOps, FloatToIntegerTruncatesAndSaturates) {
  std::vector<float> f = {3.9f, -3.9f, NAN, 1e10f, -1e10f, INFINITY, -INFINITY, -2.9f, 3e9f};
  EXPECT_EQ(cast<int32_t>(DT::Float32, f, DT::Int32),
            (std::vector<int32_t>{3, -3, 0, 2147483647, -2147483648, 2147483647, -2147483648, -2, 2147483647}));
  EXPECT_EQ(cast<uint8_t>(DT::Float32, std::vector<float>{300, -5, NAN, 255.9f, -0.5f}, DT::Uint8),
            (std::vector<uint8_t>{255, 0, 0, 255, 0}));
  std::vector<double> d = {0x1p63, 1e300, -1e300, -0x1p63, kNaN, 9.2e18};
  EXPECT_EQ(cast<int64_t>(DT::Float64, d, DT::Int64),
            (std::vector<int64_t>{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN, 0, 9200000000000000000}));
  EXPECT_EQ(cast<uint64_t>(DT::Float64, std::vector<double>{1e20, -0.5, 0x1p64, 0x1p63, kNaN}, DT::Uint64),
            (std::vector<uint64_t>{UINT64_MAX, 0, UINT64_MAX, uint64_t{1} << 63, 0}));
  EXPECT_EQ(cast<int8_t>(DT::Float64, std::vector<double>{kNaN, -1e9, 127.99}, DT::Int8),
            (std::vector<int8_t>{0, -128, 127}));
}

TEST(CastOps, IntegerTargetsKeepTheLowBits) {
  EXPECT_EQ(cast<uint8_t>(DT::Int32, std::vector<int32_t>{300, -1}, DT::Uint8),
            (std::vector<uint8_t>{44, 255}));
  EXPECT_EQ(cast<uint64_t>(DT::Int64, std::vector<int64_t>{-1}, DT::Uint64),
            (std::vector<uint64_t>{UINT64_MAX}));
  EXPECT_EQ(cast<int64_t>(DT::Uint64, std::vector<uint64_t>{UINT64_MAX}, DT::Int64),
            (std::vector<int64_t>{-1}));
  EXPECT_EQ(cast<int32_t>(DT::Uint32, std::vector<uint32_t>{4294967295u}, DT::Int32),
            (std::vector<int32_t>{-1}));
  EXPECT_EQ(cast<int32_t>(DT::Bool, std::vector<uint8_t>{2, 0, 1}, DT::Int32),
            (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(cast<uint8_t>(DT::Float64, std::vector<double>{-0.0, kNaN, 0x1p-1074, 0.0}, DT::Bool),
            (std::vector<uint8_t>{0, 1, 1, 0}));
}

TEST(CastOps, FloatTargetsRoundOnceFromTheSourceValue) {
  // 2^60 + 2^36 + 1: nearer to 2^60 + 2^37 than to 2^60, signed or not.
  const int64_t big = 1152921573326323713;
  EXPECT_EQ(cast<float>(DT::Int64, std::vector<int64_t>{big}, DT::Float32)[0], 0x1p60f + 0x1p37f);
  EXPECT_EQ(cast<float>(DT::Uint64, std::vector<uint64_t>{uint64_t(big)}, DT::Float32)[0],
            0x1p60f + 0x1p37f);
  EXPECT_EQ(cast<float>(DT::Uint64, std::vector<uint64_t>{UINT64_MAX}, DT::Float32)[0], 0x1p64f);
  // 1 + 2^-11 + 2^-40 lies above the binary16 midpoint: 0x3c01, not the
  // 0x3c00 that rounding through f32 first would give.
  EXPECT_EQ(cast<uint16_t>(DT::Float64, std::vector<double>{1 + 0x1p-11 + 0x1p-40}, DT::Float16)[0],
            0x3c01);
  // The same for bfloat16: 1 + 2^-8 + 2^-30 rounds up.
  EXPECT_EQ(cast<uint16_t>(DT::Float64, std::vector<double>{1 + 0x1p-8 + 0x1p-30}, DT::BFloat16)[0],
            0x3f81);
  // 2049 + 2^-20 to binary16 (spacing 2 there): 2050, not the tie-to-even 2048.
  EXPECT_EQ(cast<uint16_t>(DT::Float64, std::vector<double>{2049 + 0x1p-20}, DT::Float16)[0],
            0x6801);
  // Int64 to binary16 and bfloat16 from the integer itself.
  std::vector<int64_t> ints = {2049, 2051, -65519, 65520, INT64_MIN, 257, 259, (int64_t(1) << 40) + 1};
  EXPECT_EQ(cast<uint16_t>(DT::Int64, ints, DT::Float16),
            (std::vector<uint16_t>{0x6800, 0x6802, 0xfbff, 0x7c00, 0xfc00, 0x5c04, 0x5c0c, 0x7c00}));
  EXPECT_EQ(cast<uint16_t>(DT::Int64, ints, DT::BFloat16),
            (std::vector<uint16_t>{0x4500, 0x4500, 0xc780, 0x4780, 0xdf00, 0x4380, 0x4382, 0x5380}));
  EXPECT_EQ(cast<uint16_t>(DT::Float64, std::vector<double>{1e300, -1e-300, kInf}, DT::Float16),
            (std::vector<uint16_t>{0x7c00, 0x8000, 0x7c00}));
}

TEST(CastOps, NarrowingRuleMatchesTheF32ConversionOnEveryPath) {
  // A binary32 value widened exactly must narrow like the f32 conversions.
  std::mt19937 rng(3);
  std::vector<float> f;
  for (int i = 0; i < 20000; ++i) f.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  for (float v : {65519.0f, 65520.0f, 0x1p-25f, std::bit_cast<float>(0x33000001u), 0x1p-24f})
    f.push_back(v);
  for (size_t i = 0; i < f.size(); ++i) {
    ASSERT_EQ(f64_to_f16_bits(f[i]), f32_to_f16_value(f[i])) << std::bit_cast<uint32_t>(f[i]);
    ASSERT_EQ(f64_to_bf16_bits(f[i]), f32_to_bf16_value(f[i])) << std::bit_cast<uint32_t>(f[i]);
  }
  // The tensor paths (vector pair, element rules) agree with the single values.
  auto h = cast<uint16_t>(DT::Float32, f, DT::Float16);
  auto b = cast<uint16_t>(DT::Float32, f, DT::BFloat16);
  std::vector<double> d(f.begin(), f.end());
  auto hd = cast<uint16_t>(DT::Float64, d, DT::Float16);
  for (size_t i = 0; i < f.size(); ++i) {
    ASSERT_EQ(h[i], f32_to_f16_value(f[i])) << i;
    ASSERT_EQ(b[i], f32_to_bf16_value(f[i])) << i;
    ASSERT_EQ(hd[i], h[i]) << i;
  }
}

TEST(CastOps, HalfWidensExactlyAndNaNsComeBackQuiet) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  auto f = cast<float>(DT::Float16, all, DT::Float32);
  auto back = cast<uint16_t>(DT::Float32, f, DT::Float16);
  for (uint32_t i = 0; i < 65536; ++i) {
    if ((i & 0x7fff) <= 0x7c00) {
      ASSERT_EQ(back[i], i);
    }
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(f[0x7d01]), 0x7fe02000u);
  EXPECT_EQ(f[0x0001], 0x1p-24f);
  auto ff = cast<float>(DT::Float32, std::vector<float>{std::bit_cast<float>(0x7f800001u)}, DT::Float32);
  EXPECT_EQ(std::bit_cast<uint32_t>(ff[0]), 0x7fc00001u);
  auto dd = cast<double>(DT::Float64, std::vector<double>{std::bit_cast<double>(0x7ff0000000000001ull)}, DT::Float64);
  EXPECT_EQ(std::bit_cast<uint64_t>(dd[0]), 0x7ff0000000000001ull);
}

TEST(CastOps, EveryTierAndEveryPathGivesTheSameBytes) {
  const DT types[] = {DT::Float32, DT::Uint8, DT::Int8, DT::Uint16, DT::Int16, DT::Int32, DT::Int64,
                      DT::Bool, DT::Float16, DT::Float64, DT::Uint32, DT::Uint64, DT::BFloat16};
  auto width = [](DT t) { return *ep::fixed_element_size(t); };
  std::mt19937 rng(5);
  const uint64_t n = 1025;  // one element past a whole number of 1024-element pieces
  for (DT from : types) {
    std::vector<uint8_t> src(n * width(from));
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    if (from == DT::Bool) for (auto& b : src) b &= 3;
    Tensor in{from, {n}, {1}, src};
    in.bytes.push_back(0);
    for (DT to : types) {
      // Reference: the element rules on the calling thread, piece by piece.
      std::vector<uint8_t> want(n * width(to));
      cast_contiguous_serial(from, to, reinterpret_cast<const std::byte*>(src.data()),
                             reinterpret_cast<std::byte*>(want.data()), 1024);
      cast_contiguous_serial(from, to, reinterpret_cast<const std::byte*>(src.data() + 1024 * width(from)),
                             reinterpret_cast<std::byte*>(want.data() + 1024 * width(to)), 1);
      for (auto tier : {support::IsaTier::Scalar, support::IsaTier::Avx2}) {
        if (tier > support::detected_isa_tier()) continue;
        support::set_isa_cap_for_testing(tier);
        Tensor out = output(to, {n}, width(to));
        ASSERT_TRUE(run_cast(static_cast<int64_t>(to), {&in}, out).is_ok());
        support::clear_isa_cap_for_testing();
        out.bytes.pop_back();
        ASSERT_EQ(out.bytes, want) << ir::data_type_name(from) << " -> " << ir::data_type_name(to);
      }
      // Strided input (every second element of a longer buffer) takes the
      // general path.
      Tensor wide{from, {n}, {2}, std::vector<uint8_t>(2 * n * width(from) + 1)};
      for (uint64_t i = 0; i < n; ++i)
        std::memcpy(&wide.bytes[2 * i * width(from)], &src[i * width(from)], width(from));
      Tensor out = output(to, {n}, width(to));
      ASSERT_TRUE(run_cast(static_cast<int64_t>(to), {&wide}, out).is_ok());
      out.bytes.pop_back();
      ASSERT_EQ(out.bytes, want) << "strided " << ir::data_type_name(from) << " -> " << ir::data_type_name(to);
    }
  }
}

TEST(CastOps, InPlaceCastMatchesSeparateOutput) {
  std::vector<float> v = {1.5f, -2.25f, 1e10f, NAN};
  Tensor t = tensor(DT::Float32, {4}, v);
  auto in = view(t);
  auto o = ep::TensorViewMut::over(DT::Int32, t.dims, t.strides, t.bytes.data(), t.bytes.size());
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.op_type = "Cast";
  node.attributes["to"] = ir::AttributeValue{int64_t{6}};
  auto k = provider->create_kernel(node, {}, 21);
  ASSERT_TRUE(k.value()->execute(std::span(&in, 1), std::span(&o, 1)).is_ok());
  EXPECT_EQ(values_of<int32_t>(t), (std::vector<int32_t>{1, -2, 2147483647, 0}));
}

TEST(CastOps, RefusalsUseTheirMessages) {
  Tensor f = tensor(DT::Float32, {2}, std::vector<float>{1, 2});
  Tensor out = output(DT::Int32, {2}, 4);
  for (std::optional<int64_t> to : {std::optional<int64_t>{}, std::optional<int64_t>{0},
                                     std::optional<int64_t>{27}}) {
    auto r = run_cast(to, {&f}, out);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(),
              "kernel execution failed: Cast: missing or unsupported `to` attribute");
  }
  EXPECT_EQ(run_cast(int64_t{7}, {&f}, out).error().display(),
            "kernel execution failed: Cast: output dtype Int32 does not match target dtype Int64");
  Tensor f8 = output(DT::Float8E4M3FN, {2}, 1);
  EXPECT_EQ(run_cast(int64_t{17}, {&f}, f8).error().display(),
            "kernel execution failed: Cast: unsupported target dtype Float8E4M3FN");
  Tensor c64 = output(DT::Complex64, {1}, 8);
  Tensor one = output(DT::Float32, {1}, 4);
  EXPECT_EQ(run_cast(int64_t{1}, {&c64}, one).error().display(),
            "kernel execution failed: Cast: unsupported source dtype Complex64");
  Tensor empty_c64 = output(DT::Complex64, {0}, 8), empty_out = output(DT::Float32, {0}, 4);
  EXPECT_TRUE(run_cast(int64_t{1}, {&empty_c64}, empty_out).is_ok());
  Tensor i4 = output(DT::Int4, {2}, 1);
  EXPECT_EQ(run_cast(int64_t{22}, {&f}, i4).error().display(),
            "invalid tensor view: dtype Int4 has no fixed-width byte layout");
  Tensor s = output(DT::String, {2}, 1);
  EXPECT_TRUE(run_cast(int64_t{8}, {&f}, s).error().display().starts_with(
      "kernel execution failed: Cast: string conversion (from Float32 to String) is unsupported"));
  Tensor three = output(DT::Int32, {3}, 4);
  EXPECT_EQ(run_cast(int64_t{6}, {&f}, three).error().display(),
            "kernel execution failed: output byte count 12 does not match produced 8");
}

TEST(CastOps, CastLikeTakesTheTypeOfInputOne) {
  Tensor f = tensor(DT::Float32, {3}, std::vector<float>{1.9f, -1.9f, 300});
  Tensor like = tensor(DT::Uint8, {1}, std::vector<uint8_t>{0});
  Tensor out = output(DT::Uint8, {3}, 1);
  ASSERT_TRUE(run_cast(std::nullopt, {&f, &like}, out, "CastLike").is_ok());
  EXPECT_EQ(values_of<uint8_t>(out), (std::vector<uint8_t>{1, 0, 255}));
  Tensor null_like{DT::Uint8, {1}, {1}, {}};
  auto r = run_cast(std::nullopt, {&f, &null_like}, out, "CastLike");
  EXPECT_EQ(r.error().display(), "invalid tensor view: data pointer is null");
  EXPECT_EQ(run_cast(std::nullopt, {&f}, out, "CastLike").error().display(),
            "kernel execution failed: CastLike: expected 2..=2 inputs, got 1");
}

TEST(CastOps, ScalarEncoderFollowsTheFloatRules) {
  EXPECT_EQ(encode_scalar_as_dtype(1e300, DT::Float16), (std::vector<uint8_t>{0x00, 0x7c}));
  EXPECT_EQ(encode_scalar_as_dtype(-1.5, DT::Uint8), (std::vector<uint8_t>{0}));
  EXPECT_EQ(encode_scalar_as_dtype(kNaN, DT::Int32), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(encode_scalar_as_dtype(kNaN, DT::Bool), (std::vector<uint8_t>{1}));
  EXPECT_EQ(encode_scalar_as_dtype(2, DT::Complex128), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(encode_scalar_as_dtype(2, DT::Float8E5M2), std::vector<uint8_t>(1, 0));
}

}  // namespace
}  // namespace dovra::ep_cpu
