// ConvTranspose: the factory's checks, the geometry of every padding rule,
// the runtime checks, and the values of the f32 (matrix product and
// column-to-image) and f64 (direct scatter) forms against a direct sum.
#include <gtest/gtest.h>

#include <cstring>

#include "conv_test_support.hpp"
#include "dovra-ep-cpu/ops/conv.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace conv_test;
const std::string kFail = "kernel execution failed: ";

TEST(ConvTransposeFactory, RefusesWhatItCannotRun) {
  const Dims x{1, 4, 5, 5}, w{4, 2, 3, 3};
  struct Case {
    Attrs attrs;
    std::vector<Dims> shapes;
    std::string message;
  };
  const Case cases[] = {
      {{}, {}, "ConvTranspose: missing X shape"},
      {{}, {x}, "ConvTranspose: missing W shape"},
      {{}, {{1, 2, 3, 4, 5, 6}, {2, 2, 1, 1, 1, 1}}, "ConvTranspose: X and W must have equal rank between 3 and 5"},
      {{}, {x, {4, 2, 3}}, "ConvTranspose: X and W must have equal rank between 3 and 5"},
      {{{"kernel_shape", ints({3, 2})}}, {x, w}, "ConvTranspose: kernel_shape must match the spatial dimensions of W"},
      {{}, {x, {4, 2, 0, 3}}, "ConvTranspose: kernel_shape must match the spatial dimensions of W"},
      {{{"group", integer(0)}}, {x, w}, "ConvTranspose: group must be positive"},
      {{{"output_shape", ints({1, 4, 9, 9})}}, {x, w}, "ConvTranspose: output_shape must contain 2 non-negative values"},
      {{{"pads", ints({1, 1})}}, {x, w}, "ConvTranspose: pads must contain 4 non-negative values for spatial rank 2"},
      {{{"dilations", ints({1, 0})}}, {x, w}, "ConvTranspose: dilations must contain 2 positive values"},
      {{{"strides", ints({2})}}, {x, w}, "ConvTranspose: strides must contain 2 positive values"},
      {{{"output_padding", ints({0, -1})}}, {x, w},
       "ConvTranspose: output_padding must contain 2 non-negative values for spatial rank 2"},
      {{{"output_padding", ints({3, 0})}, {"strides", ints({2, 1})}, {"dilations", ints({3, 1})}}, {x, w},
       "ConvTranspose: each output_padding value must be smaller than the corresponding stride or dilation"},
      {{{"auto_pad", text_attr("SAME")}}, {x, w}, "ConvTranspose: unsupported auto_pad \"SAME\""},
  };
  for (const Case& c : cases) EXPECT_EQ(create_error("ConvTranspose", c.attrs, c.shapes), kFail + c.message);
  // Smaller than the dilation is enough.
  EXPECT_NE(build("ConvTranspose", {{"output_padding", ints({2, 0})}, {"strides", ints({2, 1})}, {"dilations", ints({3, 1})}},
                  {x, w}),
            nullptr);
}

// The output dims of a run on X [1, 1, in] with W [1, 1, k].
Dims output_of(const Attrs& attrs, uint64_t in, uint64_t k, std::string* error = nullptr) {
  auto kernel = build("ConvTranspose", attrs, {{1, 1, in}, {1, 1, k}});
  if (kernel == nullptr) return {};
  const auto* ct = kernel->as_any().get<ConvTransposeKernel>();
  const uint64_t spatial[] = {in};
  auto r = ct->geometry(spatial);
  if (r.is_err()) {
    if (error != nullptr) *error = r.error().display();
    return {};
  }
  Dims d = r.value().out;
  for (int64_t p : r.value().pads) d.push_back(static_cast<uint64_t>(p));
  return d;  // out, begin, end
}

TEST(ConvTransposeGeometry, EveryPaddingRule) {
  const uint64_t neg1 = static_cast<uint64_t>(-1);
  EXPECT_EQ(output_of({{"strides", ints({2})}}, 4, 3), (Dims{9, 0, 0}));
  EXPECT_EQ(output_of({{"strides", ints({2})}, {"output_padding", ints({1})}}, 4, 3), (Dims{10, 0, 0}));
  EXPECT_EQ(output_of({{"strides", ints({2})}, {"auto_pad", text_attr("SAME_UPPER")}}, 4, 3), (Dims{8, 0, 1}));
  EXPECT_EQ(output_of({{"strides", ints({2})}, {"auto_pad", text_attr("SAME_LOWER")}}, 4, 3), (Dims{8, 1, 0}));
  EXPECT_EQ(output_of({{"strides", ints({2})}, {"auto_pad", text_attr("VALID")}, {"pads", ints({3, 3})}}, 4, 3),
            (Dims{9, 0, 0}));
  // A larger output_shape gives a negative total: begin -1, end -2.
  EXPECT_EQ(output_of({{"strides", ints({2})}, {"output_shape", ints({12})}}, 4, 3), (Dims{12, neg1, neg1 - 1}));
  EXPECT_EQ(output_of({{"strides", ints({2})}, {"output_shape", ints({6})}, {"auto_pad", text_attr("SAME_UPPER")}}, 4, 3),
            (Dims{6, 1, 2}));
  EXPECT_EQ(output_of({{"pads", ints({1, 2})}}, 0, 3), (Dims{0, 1, 2}));
  std::string error;
  EXPECT_EQ(output_of({{"pads", ints({3, 2})}}, 2, 2, &error), Dims{});
  EXPECT_EQ(error, kFail + "ConvTranspose: pads produce a negative output dimension");
}

TEST(ConvTransposeExecute, RefusesInputsThatDoNotFit) {
  auto k = build("ConvTranspose", {{"strides", ints({2, 2})}}, {{1, 4, 3, 3}, {4, 2, 3, 3}});
  ASSERT_NE(k, nullptr);
  T x = random_f32({1, 4, 3, 3}, 1), w = random_f32({4, 2, 3, 3}, 2), y = out(DT::Float32, {1, 2, 7, 7});
  T w_other = random_f32({4, 2, 2, 3}, 3), w_cin = random_f32({3, 2, 3, 3}, 4), b_bad = random_f32({3}, 5);
  T y_bad = out(DT::Float32, {1, 2, 7, 8}), y64 = out(DT::Float64, {1, 2, 7, 7});
  T xi = make<int32_t>(DT::Int32, {1, 4, 3, 3}, std::vector<int32_t>(36, 1));
  T wi = make<int32_t>(DT::Int32, {4, 2, 3, 3}, std::vector<int32_t>(72, 1));
  EXPECT_EQ(text(run(*k, {&x}, {&y})), kFail + "ConvTranspose: expected 2..=3 inputs, got 1");
  EXPECT_EQ(text(run(*k, {&x, &w_cin}, {&y})),
            kFail + "ConvTranspose: W must be [C_in, C_out/group, kernel...] and C_in must be divisible by group");
  EXPECT_EQ(text(run(*k, {&x, &w_other}, {&y})),
            kFail + "ConvTranspose: node 'node7': W spatial dims [2, 3] do not match kernel_shape [3, 3]");
  EXPECT_EQ(text(run(*k, {&x, &w}, {&y_bad})), kFail + "ConvTranspose: output shape [1, 2, 7, 8], expected [1, 2, 7, 7]");
  EXPECT_EQ(text(run(*k, {&x, &w}, {&y64})), kFail + "ConvTranspose: X, W, and Y must have the same dtype");
  EXPECT_EQ(text(run(*k, {&x, &w, &b_bad}, {&y})), kFail + "ConvTranspose: B must have shape [2] and match X dtype");
  EXPECT_EQ(text(run(*k, {&xi, &wi}, {&y})).rfind(kFail + "ConvTranspose: unsupported element type Int32", 0), 0u);
}

// The direct scatter in f64: every input element times every tap, added
// into the output position it reaches.
std::vector<double> reference(const std::vector<double>& x, const std::vector<double>& w, const double* b,
                              const Dims& xd, const Dims& wd, const Dims& yd, const Ints& s, const Ints& d,
                              const Ints& begin, uint64_t group) {
  const size_t n = xd.size() - 2;
  const uint64_t cin = xd[1], cgo = wd[1], cout = yd[1], cgi = cin / group;
  Dims in(xd.begin() + 2, xd.end()), k(wd.begin() + 2, wd.end()), o(yd.begin() + 2, yd.end());
  const uint64_t g_len = count(in), k_len = count(k), f = count(o);
  std::vector<double> y(xd[0] * cout * f);
  for (uint64_t b0 = 0; b0 < xd[0]; ++b0)
    for (uint64_t co = 0; co < cout; ++co)
      for (uint64_t q = 0; q < f; ++q) y[(b0 * cout + co) * f + q] = b != nullptr ? b[co] : 0.0;
  for (uint64_t b0 = 0; b0 < xd[0]; ++b0)
    for (uint64_t ci = 0; ci < cin; ++ci)
      for (uint64_t p = 0; p < g_len; ++p)
        for (uint64_t kp = 0; kp < k_len; ++kp) {
          int64_t q = 0;
          bool inside = true;
          uint64_t pr = p, kr = kp, pd = g_len, kd = k_len;
          for (size_t a = 0; a < n; ++a) {
            pd /= in[a];
            kd /= k[a];
            int64_t xi = static_cast<int64_t>(pr / pd), ki = static_cast<int64_t>(kr / kd);
            pr %= pd;
            kr %= kd;
            int64_t oi = s[a] * xi + d[a] * ki - begin[a];
            inside = inside && oi >= 0 && oi < static_cast<int64_t>(o[a]);
            q = q * static_cast<int64_t>(o[a]) + oi;
          }
          if (!inside) continue;
          const uint64_t g = ci / cgi;
          for (uint64_t j = 0; j < cgo; ++j)
            y[(b0 * cout + g * cgo + j) * f + q] += w[(ci * cgo + j) * k_len + kp] * x[(b0 * cin + ci) * g_len + p];
        }
  return y;
}

struct ValueCase {
  const char* what;
  Dims x, w;
  Attrs attrs;
  uint64_t group = 1;
  bool bias = true;
};

std::vector<double> widen(const T& t) {
  std::vector<float> v = values<float>(t);
  return std::vector<double>(v.begin(), v.end());
}

TEST(ConvTransposeExecute, BothFormsGiveTheDirectSum) {
  const ValueCase cases[] = {
      {"2x upsampling", {2, 4, 5, 6}, {4, 3, 2, 2}, {{"strides", ints({2, 2})}}},
      {"overlapping taps", {1, 3, 5, 4}, {3, 2, 4, 4}, {{"strides", ints({2, 2})}, {"pads", ints({1, 1, 1, 1})}}},
      {"grouped", {1, 4, 3, 3}, {4, 3, 3, 3}, {{"group", integer(2)}, {"strides", ints({2, 1})}}, 2},
      {"dilated, output padding", {1, 2, 4, 3}, {2, 2, 3, 2},
       {{"dilations", ints({2, 1})}, {"strides", ints({3, 2})}, {"output_padding", ints({1, 1})}}},
      {"output_shape larger", {1, 2, 3, 3}, {2, 1, 3, 3}, {{"strides", ints({2, 2})}, {"output_shape", ints({10, 9})}}},
      {"same lower", {1, 2, 4, 5}, {2, 2, 3, 3}, {{"strides", ints({2, 2})}, {"auto_pad", text_attr("SAME_LOWER")}}},
      {"1-D", {2, 3, 7}, {3, 2, 4}, {{"strides", ints({3})}, {"pads", ints({2, 0})}}},
      {"3-D", {1, 2, 3, 4, 3}, {2, 2, 2, 3, 2}, {{"strides", ints({2, 1, 2})}, {"pads", ints({0, 1, 0, 1, 0, 0})}}},
      {"empty input axis", {1, 2, 0, 3}, {2, 2, 3, 3}, {{"strides", ints({2, 2})}}},
      {"no bias", {1, 3, 4, 4}, {3, 2, 3, 3}, {{"strides", ints({1, 1})}}, 1, false},
  };
  each_tier(
      [&](const std::string& tier) {
        for (const ValueCase& c : cases) {
          SCOPED_TRACE(std::string(c.what) + " on " + tier);
          auto k = build("ConvTranspose", c.attrs, {c.x, c.w});
          ASSERT_NE(k, nullptr);
          const size_t n = c.x.size() - 2;
          Dims spatial(c.x.begin() + 2, c.x.end());
          auto r = k->as_any().get<ConvTransposeKernel>()->geometry(spatial);
          ASSERT_TRUE(r.is_ok());
          Dims yd{c.x[0], c.w[1] * c.group};
          yd.insert(yd.end(), r.value().out.begin(), r.value().out.end());
          Ints s(n, 1), d(n, 1);
          if (auto it = c.attrs.find("strides"); it != c.attrs.end()) s = *it->second.as_ints();
          if (auto it = c.attrs.find("dilations"); it != c.attrs.end()) d = *it->second.as_ints();
          const Ints begin(r.value().pads.begin(), r.value().pads.begin() + static_cast<int64_t>(n));
          T x = random_f32(c.x, 31), w = random_f32(c.w, 32), b = random_f32({yd[1]}, 33);
          std::vector<const T*> in{&x, &w};
          if (c.bias) in.push_back(&b);
          T y = out(DT::Float32, yd);
          ASSERT_EQ(text(run(*k, in, {&y})), "(success)");
          const std::vector<double> bd = widen(b);
          const std::vector<double> want =
              reference(widen(x), widen(w), c.bias ? bd.data() : nullptr, c.x, c.w, yd, s, d, begin, c.group);
          expect_close(values<float>(y), want, 2e-5, "f32");
          // f64: the same sum, in the same order as the reference.
          T x64 = make(DT::Float64, c.x, widen(x)), w64 = make(DT::Float64, c.w, widen(w));
          T b64 = make(DT::Float64, {yd[1]}, bd), y64 = out(DT::Float64, yd);
          std::vector<const T*> in64{&x64, &w64};
          if (c.bias) in64.push_back(&b64);
          ASSERT_EQ(text(run(*k, in64, {&y64})), "(success)");
          EXPECT_EQ(values<double>(y64), want);
        }
      },
      true);
}

}  // namespace
}  // namespace dovra::ep_cpu
