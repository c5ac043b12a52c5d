// Add, Sub, Mul, Div, Pow, Min, Max, Sum, Mean and Mod built through the CPU
// provider's registry and run on views over test buffers: the float paths
// (fast and general) against a per-element reference for every ISA tier,
// the integer rules, Pow and Mod, and the error texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/elementwise/bodies.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using Dims = std::vector<uint64_t>;

using kernel_test::row_major;

uint64_t count(const Dims& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

// A tensor of raw elements (16-bit types as their patterns).
struct Tensor {
  DT dtype = DT::Float32;
  Dims dims;
  std::vector<int64_t> strides;
  std::vector<uint8_t> bytes;

  template <class T>
  static Tensor of(DT dtype, Dims dims, const std::vector<T>& values) {
    Tensor t{dtype, dims, row_major(dims), {}};
    t.bytes.resize(std::max<size_t>(values.size() * sizeof(T), 8));
    if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), values.size() * sizeof(T));
    return t;
  }
  template <class T>
  std::vector<T> values() const {
    std::vector<T> v(count(dims));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
  ep::TensorView view() const {
    return ep::TensorView::over(dtype, dims, strides, bytes.data(), bytes.size());
  }
};

size_t width(DT t) {
  switch (t) {
    case DT::Float64: case DT::Int64: case DT::Uint64: return 8;
    case DT::Float16: case DT::BFloat16: case DT::Int16: case DT::Uint16: return 2;
    case DT::Int8: case DT::Uint8: case DT::Bool: return 1;
    default: return 4;
  }
}

// An output filled with 0xAB bytes so unwritten elements show.
Tensor output(DT dtype, Dims dims) {
  Tensor t{dtype, dims, row_major(dims), {}};
  t.bytes.assign(std::max<size_t>(count(dims) * width(dtype), 8), 0xAB);
  return t;
}

std::unique_ptr<ep::Kernel> build(const char* op, std::map<std::string, Attr> attrs = {},
                                  uint64_t opset = 13) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.attributes = std::move(attrs);
  auto k = provider->create_kernel(node, {}, opset);
  EXPECT_TRUE(k.is_ok()) << op << ": " << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

ep::EpResult<void> run(const char* op, std::vector<const Tensor*> in, Tensor& out,
                       std::map<std::string, Attr> attrs = {}) {
  auto k = build(op, std::move(attrs));
  std::vector<ep::TensorView> views;
  for (const Tensor* t : in) views.push_back(t->view());
  auto o = ep::TensorViewMut::over(out.dtype, out.dims, out.strides, out.bytes.data(),
                                   out.bytes.size());
  return k->execute(views, std::span<ep::TensorViewMut>(&o, 1));
}

struct IsaCap {
  explicit IsaCap(support::IsaTier t) { support::set_isa_cap_for_testing(t); }
  ~IsaCap() { support::clear_isa_cap_for_testing(); }
};

// ---- floating-point paths against a per-element reference ----

float widen(DT t, uint64_t bits) {
  switch (t) {
    case DT::Float16: return f16_to_f32_value(static_cast<uint16_t>(bits));
    case DT::BFloat16: return bf16_to_f32_value(static_cast<uint16_t>(bits));
    default: return std::bit_cast<float>(static_cast<uint32_t>(bits));
  }
}
uint64_t narrow(DT t, float v) {
  switch (t) {
    case DT::Float16: return f32_to_f16_value(v);
    case DT::BFloat16: return f32_to_bf16_value(v);
    default: return std::bit_cast<uint32_t>(v);
  }
}
template <class T>
T apply(const std::string& op, T a, T b) {
  if (op == "Sub") return a - b;
  if (op == "Mul") return a * b;
  if (op == "Div") return a / b;
  return a + b;
}

// Random operands of `dtype` (raw patterns), in [-2, 2].
std::vector<uint64_t> random_bits(DT dtype, uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  std::vector<uint64_t> out(n);
  for (auto& b : out) {
    double v = d(rng);
    b = dtype == DT::Float64 ? std::bit_cast<uint64_t>(v) : narrow(dtype, static_cast<float>(v));
  }
  return out;
}
Tensor from_bits(DT dtype, Dims dims, const std::vector<uint64_t>& bits) {
  if (dtype == DT::Float64) return Tensor::of(dtype, dims, std::vector<uint64_t>(bits));
  if (dtype == DT::Float32)
    return Tensor::of(dtype, dims, std::vector<uint32_t>(bits.begin(), bits.end()));
  return Tensor::of(dtype, dims, std::vector<uint16_t>(bits.begin(), bits.end()));
}
std::vector<uint64_t> to_bits(const Tensor& t) {
  if (t.dtype == DT::Float64) return t.values<uint64_t>();
  if (t.dtype == DT::Float32) { auto v = t.values<uint32_t>(); return {v.begin(), v.end()}; }
  auto v = t.values<uint16_t>();
  return {v.begin(), v.end()};
}

// Row-major index of output position p in an input of dims `in` broadcast.
uint64_t source_index(uint64_t p, const Dims& in, const Dims& out) {
  uint64_t idx = 0, stride = 1;
  for (size_t k = out.size(); k-- > 0;) {
    uint64_t coord = p % out[k];
    p /= out[k];
    size_t back = out.size() - 1 - k;
    if (back < in.size()) {
      uint64_t d = in[in.size() - 1 - back];
      if (d != 1) idx += coord * stride;
      stride *= d;
    }
  }
  return idx;
}

struct ShapeCase {
  Dims a, b, out;
};

TEST(ArithmeticFloat, EveryPathAndTierMatchesTheElementReference) {
  const ShapeCase shapes[] = {
      {{2, 3}, {2, 3}, {2, 3}},  {{2, 3}, {3}, {2, 3}},    {{4, 3}, {1, 3}, {4, 3}},
      {{4, 3}, {}, {4, 3}},      {{1}, {4, 3}, {4, 3}},    {{4, 1}, {4, 3}, {4, 3}},
      {{2, 1}, {1, 3}, {2, 3}},  {{4}, {3, 4}, {2, 3, 4}}, {{}, {}, {}},
      {{2, 0}, {0}, {2, 0}},     {{3, 1, 5}, {4, 1}, {3, 4, 5}},
      {{1000, 37}, {37}, {1000, 37}},  // past the parallel threshold
      {{300, 301}, {300, 301}, {300, 301}},
  };
  std::vector<support::IsaTier> tiers{support::IsaTier::Scalar};
  if (support::detected_isa_tier() >= support::IsaTier::Avx2)
    tiers.push_back(support::IsaTier::Avx2);
  uint32_t seed = 1;
  for (support::IsaTier tier : tiers) {
    IsaCap cap(tier);
    for (DT dt : {DT::Float32, DT::Float64, DT::Float16, DT::BFloat16}) {
      for (const char* op : {"Add", "Sub", "Mul", "Div"}) {
        for (const ShapeCase& s : shapes) {
          auto ab = random_bits(dt, count(s.a), seed++);
          auto bb = random_bits(dt, count(s.b), seed++);
          Tensor a = from_bits(dt, s.a, ab), b = from_bits(dt, s.b, bb);
          Tensor out = output(dt, s.out);
          auto r = run(op, {&a, &b}, out);
          ASSERT_TRUE(r.is_ok()) << r.error().display();
          auto got = to_bits(out);
          for (uint64_t p = 0; p < got.size(); ++p) {
            uint64_t x = ab[source_index(p, s.a, s.out)], y = bb[source_index(p, s.b, s.out)];
            uint64_t want;
            if (dt == DT::Float64)
              want = std::bit_cast<uint64_t>(
                  apply<double>(op, std::bit_cast<double>(x), std::bit_cast<double>(y)));
            else
              want = narrow(dt, apply<float>(op, widen(dt, x), widen(dt, y)));
            ASSERT_EQ(got[p], want) << op << " " << ir::data_type_name(dt) << " tier "
                                    << support::isa_tier_name(tier) << " position " << p;
          }
        }
      }
    }
  }
}

TEST(ArithmeticFloat, InPlaceAndTransposedLayoutsGiveTheSameSums) {
  // Output over input 0's storage: the fast paths decline, the body is right.
  Tensor a = Tensor::of(DT::Float32, {2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6});
  Tensor b = Tensor::of(DT::Float32, {3}, std::vector<float>{10, 20, 30});
  auto k = build("Add");
  std::vector<ep::TensorView> in{a.view(), b.view()};
  auto o = ep::TensorViewMut::over(DT::Float32, a.dims, a.strides, a.bytes.data(), a.bytes.size());
  ASSERT_TRUE(k->execute(in, std::span<ep::TensorViewMut>(&o, 1)).is_ok());
  EXPECT_EQ(a.values<float>(), (std::vector<float>{11, 22, 33, 14, 25, 36}));

  // Dims [3, 2] with strides [1, 3] on all three: served slot by slot.
  Tensor x = Tensor::of(DT::Float32, {3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6});
  Tensor y = Tensor::of(DT::Float32, {3, 2}, std::vector<float>{6, 5, 4, 3, 2, 1});
  x.strides = y.strides = {1, 3};
  Tensor out = output(DT::Float32, {3, 2});
  out.strides = {1, 3};
  ASSERT_TRUE(run("Sub", {&x, &y}, out).is_ok());
  EXPECT_EQ(out.values<float>(), (std::vector<float>{-5, -3, -1, 1, 3, 5}));
  // A row-major output of transposed inputs: the general body reads through strides.
  Tensor rm = output(DT::Float32, {3, 2});
  ASSERT_TRUE(run("Sub", {&x, &y}, rm).is_ok());
  EXPECT_EQ(rm.values<float>(), (std::vector<float>{-5, 1, -3, 3, -1, 5}));
}

TEST(ArithmeticFloat, MinMaxNanZerosAndMean) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor a = Tensor::of(DT::Float32, {3}, std::vector<float>{-nan, 0.0f, -0.0f});
  Tensor b = Tensor::of(DT::Float32, {3}, std::vector<float>{1.0f, -0.0f, 0.0f});
  Tensor out = output(DT::Float32, {3});
  ASSERT_TRUE(run("Min", {&a, &b}, out).is_ok());
  auto v = out.values<uint32_t>();
  EXPECT_EQ(v, (std::vector<uint32_t>{0x7FC00000u, 0x80000000u, 0x00000000u}));
  ASSERT_TRUE(run("Max", {&b, &a}, out).is_ok());
  EXPECT_EQ(out.values<uint32_t>(), (std::vector<uint32_t>{0x7FC00000u, 0x00000000u, 0x80000000u}));
  // One input broadcast to the output's dims.
  Tensor one = Tensor::of(DT::Float32, {2}, std::vector<float>{1, 2});
  Tensor wide = output(DT::Float32, {2, 2});
  ASSERT_TRUE(run("Max", {&one}, wide).is_ok());
  EXPECT_EQ(wide.values<float>(), (std::vector<float>{1, 2, 1, 2}));
  // Float16 Mean computes in f32 and rounds once.
  uint16_t big = f32_to_f16_value(65504.0f);
  Tensor h = Tensor::of(DT::Float16, {1}, std::vector<uint16_t>{big});
  Tensor hm = output(DT::Float16, {1});
  ASSERT_TRUE(run("Mean", {&h, &h}, hm).is_ok());
  EXPECT_EQ(hm.values<uint16_t>()[0], big);
  Tensor h1 = Tensor::of(DT::Float16, {}, std::vector<uint16_t>{f32_to_f16_value(1)});
  Tensor h2 = Tensor::of(DT::Float16, {}, std::vector<uint16_t>{f32_to_f16_value(2)});
  Tensor h3 = output(DT::Float16, {});
  ASSERT_TRUE(run("Mean", {&h1, &h2, &h2}, h3).is_ok());
  EXPECT_EQ(h3.values<uint16_t>()[0], f32_to_f16_value(5.0f / 3.0f));
  // Float64 stays in double precision.
  Tensor d1 = Tensor::of(DT::Float64, {}, std::vector<double>{1e300});
  Tensor d2 = Tensor::of(DT::Float64, {}, std::vector<double>{1.0 / 3.0});
  Tensor dm = output(DT::Float64, {});
  ASSERT_TRUE(run("Sum", {&d1, &d2, &d2}, dm).is_ok());
  EXPECT_EQ(dm.values<double>()[0], 1e300 + 1.0 / 3.0 + 1.0 / 3.0);
}

// ---- integers ----

template <class T>
std::vector<T> binary(const char* op, DT dt, std::vector<T> a, std::vector<T> b) {
  Tensor x = Tensor::of(dt, {a.size()}, a), y = Tensor::of(dt, {b.size()}, b);
  Tensor out = output(dt, {a.size()});
  auto r = run(op, {&x, &y}, out);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().display());
  return out.values<T>();
}

TEST(ArithmeticIntegers, WrapDivideAndCompareWithoutUndefinedBehaviour) {
  const int32_t kMin32 = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(binary<int32_t>("Div", DT::Int32, {7, kMin32, -7}, {0, -1, 2}),
            (std::vector<int32_t>{0, kMin32, -3}));
  EXPECT_EQ(binary<uint8_t>("Add", DT::Uint8, {200}, {100}), (std::vector<uint8_t>{44}));
  EXPECT_EQ(binary<uint8_t>("Mul", DT::Uint8, {200}, {2}), (std::vector<uint8_t>{144}));
  EXPECT_EQ(binary<uint8_t>("Sub", DT::Uint8, {5}, {6}), (std::vector<uint8_t>{255}));
  EXPECT_EQ(binary<uint16_t>("Mul", DT::Uint16, {65535}, {65535}), (std::vector<uint16_t>{1}));
  EXPECT_EQ(binary<int8_t>("Add", DT::Int8, {127}, {1}), (std::vector<int8_t>{-128}));
  const int64_t kMax64 = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(binary<int64_t>("Add", DT::Int64, {kMax64}, {1}),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::min()}));
  EXPECT_EQ(binary<int64_t>("Mul", DT::Int64, {kMax64}, {kMax64}), (std::vector<int64_t>{1}));
  EXPECT_EQ(binary<int8_t>("Min", DT::Int8, {-1}, {1}), (std::vector<int8_t>{-1}));
  EXPECT_EQ(binary<uint8_t>("Min", DT::Uint8, {255}, {1}), (std::vector<uint8_t>{1}));
  EXPECT_EQ(binary<int32_t>("Max", DT::Int32, {-5, 3}, {2, 3}), (std::vector<int32_t>{2, 3}));
}

// ---- Pow ----

TEST(ArithmeticPow, IntegerPowersAreExactAndSaturate) {
  using elementwise::exact_int_pow;
  EXPECT_EQ(exact_int_pow<int32_t>(2, 10), 1024);
  EXPECT_EQ(exact_int_pow<int32_t>(2, -1), 0);
  EXPECT_EQ(exact_int_pow<int32_t>(-2, -1), 0);
  EXPECT_EQ(exact_int_pow<int32_t>(-1, -3), -1);
  EXPECT_EQ(exact_int_pow<int32_t>(0, -1), 2147483647);
  EXPECT_EQ(exact_int_pow<int32_t>(0, 0), 1);
  EXPECT_EQ(exact_int_pow<int32_t>(2, 31), 2147483647);
  EXPECT_EQ(exact_int_pow<int32_t>(-2, 31), -2147483647 - 1);
  EXPECT_EQ(exact_int_pow<int32_t>(-2, 33), -2147483647 - 1);
  EXPECT_EQ(exact_int_pow<int32_t>(10, 20), 2147483647);
  EXPECT_EQ(exact_int_pow<uint8_t>(2, 9), 255);
  EXPECT_EQ(exact_int_pow<uint8_t>(0, -1), 255);
  EXPECT_EQ(exact_int_pow<int64_t>(3, 39), 4052555153018976267);  // exact, no f64 rounding
  EXPECT_EQ(exact_int_pow<int64_t>(2, 63), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(exact_int_pow<int64_t>(-2, 63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(exact_int_pow<uint64_t>(2, 64), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(exact_int_pow<uint64_t>(2, 63), uint64_t{1} << 63);
  EXPECT_EQ(exact_int_pow<int64_t>(-1, std::numeric_limits<int64_t>::max()), -1);
  EXPECT_EQ(exact_int_pow<int64_t>(3, std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max());
  using elementwise::saturate_from_f64;
  EXPECT_EQ(saturate_from_f64<int8_t>(std::nan("")), 0);
  EXPECT_EQ(saturate_from_f64<uint8_t>(-3.5), 0);
  EXPECT_EQ(saturate_from_f64<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturate_from_f64<int32_t>(-7.9), -7);
}

TEST(ArithmeticPow, KernelMixesBaseAndExponentTypes) {
  // Int32 base, Int64 exponent: the exact path.
  Tensor base = Tensor::of(DT::Int32, {3}, std::vector<int32_t>{2, -2, 10});
  Tensor e = Tensor::of(DT::Int64, {}, std::vector<int64_t>{31});
  Tensor out = output(DT::Int32, {3});
  ASSERT_TRUE(run("Pow", {&base, &e}, out).is_ok());
  EXPECT_EQ(out.values<int32_t>(), (std::vector<int32_t>{2147483647, -2147483647 - 1, 2147483647}));
  // Uint8 base, Float32 exponent: through f64, truncated and saturated.
  Tensor ub = Tensor::of(DT::Uint8, {3}, std::vector<uint8_t>{16, 3, 0});
  Tensor ue = Tensor::of(DT::Float32, {3}, std::vector<float>{0.5f, 0.5f, -1.0f});
  Tensor uo = output(DT::Uint8, {3});
  ASSERT_TRUE(run("Pow", {&ub, &ue}, uo).is_ok());
  EXPECT_EQ(uo.values<uint8_t>(), (std::vector<uint8_t>{4, 1, 255}));
  // Float32 base, Int64 exponent that f32 cannot hold: not narrowed.
  Tensor fb = Tensor::of(DT::Float32, {2, 1}, std::vector<float>{-1.0f, 2.0f});
  Tensor fe = Tensor::of(DT::Int64, {2}, std::vector<int64_t>{16777217, 3});
  Tensor fo = output(DT::Float32, {2, 2});
  ASSERT_TRUE(run("Pow", {&fb, &fe}, fo).is_ok());
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(fo.values<float>(), (std::vector<float>{-1.0f, -1.0f, inf, 8.0f}));
  // Half types narrow once.
  Tensor hb = Tensor::of(DT::Float16, {2},
                         std::vector<uint16_t>{f32_to_f16_value(3), f32_to_f16_value(2)});
  Tensor he = Tensor::of(DT::Int32, {2}, std::vector<int32_t>{7, -24});
  Tensor ho = output(DT::Float16, {2});
  ASSERT_TRUE(run("Pow", {&hb, &he}, ho).is_ok());
  EXPECT_EQ(ho.values<uint16_t>(), (std::vector<uint16_t>{f32_to_f16_value(2188), 0x0001}));
  Tensor bb = Tensor::of(DT::BFloat16, {2},
                         std::vector<uint16_t>{f32_to_bf16_value(7), f32_to_bf16_value(17)});
  Tensor be = Tensor::of(DT::Float32, {2}, std::vector<float>{3, 2});
  Tensor bo = output(DT::BFloat16, {2});
  ASSERT_TRUE(run("Pow", {&bb, &be}, bo).is_ok());
  EXPECT_EQ(bo.values<uint16_t>(),
            (std::vector<uint16_t>{f32_to_bf16_value(344), f32_to_bf16_value(288)}));
}

// ---- Mod ----

TEST(ArithmeticMod, IntegerAndFloatRemainders) {
  auto mod = [](int64_t fmod, DT dt, auto a, auto b) {
    using T = typename decltype(a)::value_type;
    Tensor x = Tensor::of(dt, {a.size()}, a), y = Tensor::of(dt, {b.size()}, b);
    Tensor out = output(dt, {a.size()});
    auto r = run("Mod", {&x, &y}, out, {{"fmod", Attr{fmod}}});
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().display());
    return out.values<T>();
  };
  const int32_t kMin32 = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(mod(0, DT::Int32, std::vector<int32_t>{-7, 7, -7, 6, 5, kMin32},
                std::vector<int32_t>{3, -3, -3, -3, 0, -1}),
            (std::vector<int32_t>{2, -2, -1, 0, 0, 0}));
  EXPECT_EQ(mod(1, DT::Int32, std::vector<int32_t>{-7, 7}, std::vector<int32_t>{3, -3}),
            (std::vector<int32_t>{-1, 1}));
  EXPECT_EQ(mod(0, DT::Int8, std::vector<int8_t>{-128, -128}, std::vector<int8_t>{127, -1}),
            (std::vector<int8_t>{126, 0}));
  EXPECT_EQ(mod(1, DT::Uint8, std::vector<uint8_t>{200, 5}, std::vector<uint8_t>{7, 0}),
            (std::vector<uint8_t>{4, 0}));
  const float inf = std::numeric_limits<float>::infinity();
  auto f = mod(1, DT::Float32, std::vector<float>{5.5f, -5.5f, 5.5f, 3.0f, -0.0f, 1.0f},
               std::vector<float>{2.0f, 2.0f, -2.0f, inf, 2.0f, 0.0f});
  EXPECT_EQ(f[0], 1.5f);
  EXPECT_EQ(f[1], -1.5f);
  EXPECT_EQ(f[2], 1.5f);
  EXPECT_EQ(f[3], 3.0f);
  EXPECT_TRUE(std::signbit(f[4]));
  EXPECT_TRUE(std::isnan(f[5]));
  auto h = mod(1, DT::Float16, std::vector<uint16_t>{f32_to_f16_value(65504)},
               std::vector<uint16_t>{f32_to_f16_value(3)});
  EXPECT_EQ(h[0], f32_to_f16_value(2));
  // A rank-0 dividend broadcast against the divisor.
  Tensor d = Tensor::of(DT::Int32, {}, std::vector<int32_t>{7});
  Tensor v = Tensor::of(DT::Int32, {3}, std::vector<int32_t>{2, 3, 4});
  Tensor out = output(DT::Int32, {3});
  ASSERT_TRUE(run("Mod", {&d, &v}, out).is_ok());
  EXPECT_EQ(out.values<int32_t>(), (std::vector<int32_t>{1, 1, 3}));
}

// ---- errors ----

std::string failure(const char* op, std::vector<const Tensor*> in, Tensor& out,
                    std::map<std::string, Attr> attrs = {}) {
  auto r = run(op, std::move(in), out, std::move(attrs));
  return r.is_ok() ? "ok" : r.error().display();
}

TEST(ArithmeticErrors, MessagesNameTheOperatorAndTypes) {
  Tensor f = Tensor::of(DT::Float32, {3}, std::vector<float>{1, 2, 3});
  Tensor f4 = Tensor::of(DT::Float32, {4}, std::vector<float>{1, 2, 3, 4});
  Tensor i64 = Tensor::of(DT::Int64, {3}, std::vector<int64_t>{1, 2, 3});
  Tensor i32 = Tensor::of(DT::Int32, {3}, std::vector<int32_t>{1, 2, 3});
  Tensor flag = Tensor::of(DT::Bool, {3}, std::vector<uint8_t>{1, 0, 1});
  Tensor out = output(DT::Float32, {3});
  Tensor out23 = output(DT::Float32, {2, 3});
  Tensor iout = output(DT::Int32, {3});
  Tensor hout = output(DT::Float16, {3});
  const std::string mixed =
      "kernel execution failed: Add: all operands must share one dtype (WHAT: got a Int64 operand "
      "alongside Float32). WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are "
      "undefined. HOW: insert a `Cast` so every operand is Float32.";
  EXPECT_EQ(failure("Add", {&f, &i64}, out), mixed);
  EXPECT_EQ(failure("Sub", {&f, &f, &f}, out),
            "kernel execution failed: Sub: expected 2..=2 inputs, got 3");
  EXPECT_EQ(failure("Sum", {}, out),
            "kernel execution failed: Sum: expected 1..=18446744073709551615 inputs, got 0");
  EXPECT_NE(failure("Sum", {&i32, &i32}, iout).find("Sum: unsupported element type Int32"),
            std::string::npos);
  EXPECT_EQ(failure("Add", {&f4, &f}, out23), "broadcast incompatible: [4] vs [2, 3]");
  EXPECT_EQ(failure("Mul", {&f, &f}, hout),
            "invalid tensor view: expected Float32 output, got Float16");
  EXPECT_EQ(failure("Pow", {&f, &f}, hout),
            "kernel execution failed: Pow: output dtype must match base dtype");
  EXPECT_EQ(failure("Pow", {&f, &flag}, out),
            "kernel execution failed: Pow: unsupported exponent dtype Bool");
  EXPECT_EQ(failure("Mod", {&f, &f}, out, {{"fmod", Attr{int64_t{0}}}}),
            "kernel execution failed: Mod: fmod=0 requires an integer dtype, got Float32; "
            "floating-point Mod requires fmod=1");
  EXPECT_NE(failure("Add", {&flag, &flag}, out).find("Add: unsupported element type Bool"),
            std::string::npos);

  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = "Mod";
  node.attributes = {{"fmod", Attr{int64_t{2}}}};
  auto k = provider->create_kernel(node, {}, 13);
  ASSERT_FALSE(k.is_ok());
  EXPECT_EQ(k.error().display(), "kernel execution failed: Mod: `fmod` must be 0 or 1, got 2");
  node.attributes = {{"fmod", Attr{std::string("1")}}};
  auto k2 = provider->create_kernel(node, {}, 13);
  ASSERT_FALSE(k2.is_ok());
  EXPECT_EQ(k2.error().display(),
            "kernel execution failed: Mod: `fmod` must be an integer attribute");
}

TEST(ArithmeticRegistry, EveryOperatorHasAKernel) {
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow", "Min", "Max", "Sum", "Mean", "Mod"})
    EXPECT_NE(build(op), nullptr) << op;
}

}  // namespace
}  // namespace dovra::ep_cpu
