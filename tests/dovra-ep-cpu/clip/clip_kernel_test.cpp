// Clip through the CPU registry: bounds from inputs or attributes, NaN and
// signed zeros, the twelve element types with converted attribute bounds,
// strided input, the errors, and the AVX2 body against the scalar one.
#include <cmath>
#include <limits>
#include <random>

#include "dovra-ep-cpu/kernels/clip/clip.hpp"
#include "reduce_kernel_test.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace test_tensors;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ClipCase {
  DT dtype;
  std::vector<double> x;
  std::optional<float> min_attr, max_attr;
  std::optional<double> min_in, max_in;
  std::vector<double> expected;
};

TEST(Clip, TableOfCases) {
  const ClipCase cases[] = {
      {DT::Float32, {-2, 0.5, 3, kNaN}, {}, {}, {}, {}, {-2, 0.5, 3, kNaN}},
      {DT::Float32, {-2, 0.5, 3, kNaN}, -1.0f, 1.0f, {}, {}, {-1, 0.5, 1, kNaN}},
      {DT::Float32, {-2, 0.5, 3}, -1.0f, {}, {}, 2.0, {-1, 0.5, 2}},  // input 2 only
      {DT::Float32, {-2, 0.5, 3}, -5.0f, 5.0f, 0.0, 1.0, {0, 0.5, 1}},  // inputs win
      {DT::Float32, {-2, 0.5, 3}, {}, {}, kNaN, 1.0, {-2, 0.5, 1}},     // NaN bound limits nothing
      {DT::Float32, {-2, 0.5, 3}, 0.5f, 0.5f, {}, {}, {0.5, 0.5, 0.5}},
      {DT::Float16, {-2, 0.5, 70000}, {}, 1e6f, {}, {}, {-2, 0.5, std::numeric_limits<double>::infinity()}},
      {DT::BFloat16, {-2, 0.5, 3}, -1.0f, 1.0f, {}, {}, {-1, 0.5, 1}},
      {DT::Float64, {-2, 0.5, 3}, -1.0f, {}, {}, 2.0, {-1, 0.5, 2}},
      {DT::Uint8, {0, 100, 255}, -1.5f, 300.0f, {}, {}, {0, 100, 255}},
      {DT::Uint8, {0, 100, 255}, -5.0f, -1.0f, {}, {}, {0, 0, 0}},  // both bounds convert to 0
      {DT::Int32, {-5, 2, 9}, 2.9f, 1e10f, {}, {}, {2, 2, 9}},
      {DT::Int8, {-128, 0, 127}, -2.9f, {}, {}, 5.0, {-2, 0, 5}},
      {DT::Int16, {-300, 0, 300}, {}, {}, -100.0, 100.0, {-100, 0, 100}},
      {DT::Uint16, {1, 60000}, {}, {}, 2.0, 50000.0, {2, 50000}},
      {DT::Uint32, {1, 4000000000.0}, {}, 10.0f, {}, {}, {1, 10}},
      {DT::Int64, {-9e15, 0, 9e15}, {}, {}, -1.0, 1.0, {-1, 0, 1}},
      {DT::Uint64, {1, 1.8e19}, std::nanf(""), 100.0f, {}, {}, {1, 100}},
  };
  for (const ClipCase& c : cases) {
    Attrs attrs;
    if (c.min_attr) attrs["min"] = one_float(*c.min_attr);
    if (c.max_attr) attrs["max"] = one_float(*c.max_attr);
    auto k = build("Clip", attrs, 13);
    HostTensor x = tensor(c.dtype, {c.x.size()}, c.x);
    HostTensor lo = tensor(c.dtype, {}, {c.min_in.value_or(0)}), hi = tensor(c.dtype, {1}, {c.max_in.value_or(0)});
    HostTensor out = output(c.dtype, {c.x.size()});
    std::vector<const HostTensor*> in{&x, c.min_in ? &lo : nullptr};
    if (c.max_in) in.push_back(&hi);
    auto r = run(*k, in, out);
    ASSERT_TRUE(r.is_ok()) << &c - cases << ": " << outcome(r);
    for (size_t i = 0; i < c.x.size(); ++i) {
      if (std::isnan(c.expected[i])) EXPECT_TRUE(std::isnan(out.at(i))) << &c - cases;
      else EXPECT_EQ(out.at(i), c.expected[i]) << "case " << &c - cases << " at " << i;
    }
  }
}

TEST(Clip, SignedZeroAndStridedInput) {
  HostTensor x = tensor(DT::Float32, {2}, {-0.0, 1});
  HostTensor lo = tensor(DT::Float32, {}, {0.0});
  HostTensor out = output(DT::Float32, {2});
  ASSERT_TRUE(run(*build("Clip", {}, 13), {&x, &lo}, out).is_ok());
  EXPECT_TRUE(std::signbit(out.at(0)));
  // A transposed view gives its logical order, with the same bounds rule as
  // the dense path (an Int64 bound is accepted on either layout).
  for (DT t : {DT::Float32, DT::Float16}) {
    HostTensor m = tensor(t, {3, 2}, {1, 9, 3, 8, 2, 7});
    m.strides = {1, 3};
    HostTensor cap = i64_tensor({}, {5});
    HostTensor o = output(t, {3, 2});
    auto r = run(*build("Clip", {}, 13), {&m, nullptr, &cap}, o);
    ASSERT_TRUE(r.is_ok()) << outcome(r);
    EXPECT_EQ(o.values(), (std::vector<double>{1, 5, 5, 2, 3, 5}));
  }
}

TEST(Clip, Errors) {
  auto k = build("Clip", {}, 13);
  HostTensor x = tensor(DT::Float32, {3}, {1, 2, 3});
  HostTensor out = output(DT::Float32, {3});
  HostTensor lo = tensor(DT::Float32, {}, {2}), hi = tensor(DT::Float32, {}, {1});
  EXPECT_EQ(outcome(run(*k, {&x, &lo, &hi}, out)), "kernel execution failed: Clip: min must not exceed max");
  EXPECT_EQ(outcome(run(*build("Clip", {{"min", one_float(2)}, {"max", one_float(1)}}, 6), {&x}, out)),
            "kernel execution failed: Clip: min must not exceed max");
  HostTensor two = tensor(DT::Float32, {2}, {0, 1});
  EXPECT_EQ(outcome(run(*k, {&x, &two}, out)), "kernel execution failed: Clip bound must be a scalar");
  HostTensor u8 = tensor(DT::Uint8, {}, {1});
  EXPECT_EQ(outcome(run(*k, {&x, &u8}, out)),
            "kernel execution failed: Clip: unsupported bound dtype for fast path");
  HostTensor xi = tensor(DT::Int32, {3}, {1, 2, 3});
  HostTensor oi = output(DT::Int32, {3});
  HostTensor i2 = tensor(DT::Int32, {2}, {0, 1}), l64 = i64_tensor({}, {1});
  EXPECT_EQ(outcome(run(*k, {&xi, &i2}, oi)), "kernel execution failed: Clip min must be a scalar");
  EXPECT_EQ(outcome(run(*k, {&xi, nullptr, &i2}, oi)), "kernel execution failed: Clip max must be a scalar");
  EXPECT_NE(outcome(run(*k, {&xi, &l64}, oi)).find("got a Int64 operand alongside Int32"), std::string::npos);
  HostTensor of = output(DT::Float32, {3});
  EXPECT_EQ(outcome(run(*k, {&xi}, of)),
            "kernel execution failed: Clip: output dtype Float32 must match input dtype Int32");
  HostTensor flags = tensor(DT::Bool, {3}, {1, 0, 1});
  EXPECT_NE(outcome(run(*k, {&flags}, out)).find("unsupported element type Bool"), std::string::npos);
  EXPECT_EQ(outcome(run(*k, {&x, &lo, &hi, &hi}, out)),
            "kernel execution failed: Clip: expected 1..=3 inputs, got 4");
}

TEST(Clip, EveryVariantMatchesTheScalarBody) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-3, 3);
  for (size_t n : {1, 7, 8, 9, 1031}) {
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    if (n > 3) { x[1] = std::nanf(""); x[2] = -0.0f; }
    for (auto [lo, hi] : {std::pair{-1.0f, 1.0f}, {std::nanf(""), 0.5f}, {0.0f, std::nanf("")}}) {
      std::vector<float> want(n), got(n);
      clip_f32__scalar(x.data(), want.data(), n, lo, hi);
      for (const ClipVariant& v : clip_variants()) {
        if (support::detected_isa_tier() < v.tier) continue;
        v.clip_f32(x.data(), got.data(), n, lo, hi);
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), n * 4)) << v.name << " n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
