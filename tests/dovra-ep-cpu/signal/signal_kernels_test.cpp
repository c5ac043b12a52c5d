// DFT, STFT and the window generators through the provider: the transform
// against a double-precision sum, the axis rules (the model's opset decides
// the default), lengths, frames, coefficient values in every output type, and
// the refusals in their documented order.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "dovra-ep-cpu/kernels/dft/dft.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using Attr = ir::AttributeValue;
using namespace dovra::ep_cpu::kernel_test;

TEST(DftTransform, MatchesTheSumForEveryPathAndRoundTrips) {
  for (uint64_t n : {1u, 2u, 6u, 8u, 12u, 64u}) {
    std::vector<float> re(n), im(n), fre(n), fim(n), back_re(n), back_im(n);
    for (uint64_t i = 0; i < n; ++i) {
      re[i] = std::sin(0.7f * static_cast<float>(i) + 0.3f);
      im[i] = std::cos(1.3f * static_cast<float>(i));
    }
    dft_transform(n, false, re, im, fre, fim);
    for (uint64_t k = 0; k < n; ++k) {
      double sr = 0, si = 0;
      for (uint64_t j = 0; j < n; ++j) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n);
        sr += re[j] * std::cos(a) - im[j] * std::sin(a);
        si += re[j] * std::sin(a) + im[j] * std::cos(a);
      }
      EXPECT_NEAR(fre[k], sr, 1e-4 * static_cast<double>(n)) << n << " bin " << k;
      EXPECT_NEAR(fim[k], si, 1e-4 * static_cast<double>(n)) << n << " bin " << k;
    }
    dft_transform(n, true, fre, fim, back_re, back_im);
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_NEAR(back_re[i], re[i], 1e-5) << n;
      EXPECT_NEAR(back_im[i], im[i], 1e-5) << n;
    }
  }
  // A unit impulse has a flat spectrum.
  std::vector<float> re(8, 0.0f), im(8, 0.0f), fre(8), fim(8);
  re[0] = 1.0f;
  dft_transform(8, false, re, im, fre, fim);
  EXPECT_EQ(fre, std::vector<float>(8, 1.0f));
  EXPECT_EQ(fim, std::vector<float>(8, 0.0f));
}

// Every body of the variant table gives the reference body's bits, for
// stages narrower and wider than a vector and for bins past the last full
// vector.
TEST(DftTransform, VariantsAgreeBitForBit) {
  const DftVariant& reference = dft_variants().front();
  for (const DftVariant& v : dft_variants()) {
    SCOPED_TRACE(std::string(v.name));
    if (v.tier > support::isa_tier()) continue;
    for (uint64_t n : {32u, 13u}) {
      std::vector<float> sines(n * n), cosines(n * n), x_re(n), x_im(n);
      for (uint64_t i = 0; i < n * n; ++i) {
        sines[i] = std::sin(0.37f * static_cast<float>(i));
        cosines[i] = std::cos(0.37f * static_cast<float>(i));
      }
      for (uint64_t i = 0; i < n; ++i) {
        x_re[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
        x_im[i] = 0.2f * static_cast<float>(i % 5) - 0.4f;
      }
      std::vector<float> a_re(n), a_im(n), b_re(n), b_im(n);
      reference.direct_sum(n, sines.data(), cosines.data(), x_re.data(), x_im.data(), a_re.data(), a_im.data());
      v.direct_sum(n, sines.data(), cosines.data(), x_re.data(), x_im.data(), b_re.data(), b_im.data());
      EXPECT_EQ(a_re, b_re);
      EXPECT_EQ(a_im, b_im);
      if (n != 32) continue;
      for (uint64_t half : {4u, 16u}) {
        std::vector<float> r1 = x_re, i1 = x_im, r2 = x_re, i2 = x_im;
        reference.stage(r1.data(), i1.data(), n, half, sines.data(), cosines.data());
        v.stage(r2.data(), i2.data(), n, half, sines.data(), cosines.data());
        EXPECT_EQ(r1, r2) << half;
        EXPECT_EQ(i1, i2) << half;
      }
    }
  }
}

// A [2, 3, 4, 1] ramp transformed with the given inputs; the output dims
// chosen by the caller.
std::string dft_error(Attrs attrs, uint64_t opset, std::vector<const T*> extra, std::vector<uint64_t> out_dims,
                      std::vector<float>* result = nullptr, const T* input = nullptr) {
  std::vector<float> ramp(24);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 5) - 2.0f;
  const T x = input != nullptr ? *input : f32({2, 3, 4, 1}, ramp);
  auto k = build("DFT", std::move(attrs), opset);
  std::vector<const T*> in{&x};
  in.insert(in.end(), extra.begin(), extra.end());
  T y = out(DT::Float32, out_dims);
  const std::string e = fail_text(run(*k, in, {&y}));
  if (result != nullptr) *result = values<float>(y);
  return e;
}

TEST(Dft, AxisRulesLengthsAndBins) {
  const T none = absent();
  // Without an axis the model's opset decides: 1 before 20, -2 (here 2) from
  // 20. One-sided bins tell the two apart: 3 / 2 + 1 = 2 and 4 / 2 + 1 = 3.
  const Attrs onesided{{"onesided", Attr{int64_t{1}}}};
  EXPECT_EQ(dft_error(onesided, 19, {}, {2, 2, 4, 2}), "(success)");
  EXPECT_EQ(dft_error(onesided, 20, {}, {2, 3, 3, 2}), "(success)");
  EXPECT_EQ(dft_error(onesided, 20, {}, {2, 2, 4, 2}),
            std::string(kFail) + "DFT: output signal axis size mismatch: expected 3, got 4");
  // One-sided keeps n / 2 + 1 bins; dft_length pads and truncates.
  const T eight = i64({}, {8}), two = i64({1}, {2}), zero = i64({}, {0}), empty = i64({0}, {});
  EXPECT_EQ(dft_error({{"onesided", Attr{int64_t{1}}}}, 20, {&eight}, {2, 3, 5, 2}), "(success)");
  EXPECT_EQ(dft_error({}, 20, {&two}, {2, 3, 2, 2}), "(success)");
  EXPECT_EQ(dft_error({}, 20, {&zero}, {2, 3, 4, 2}), std::string(kFail) + "DFT: dft_length must be positive, got 0");
  // An axis input overrides the attribute; the last axis is refused, shown as given.
  const T axis0 = i64({}, {0}), axis_last = i64({}, {-1}), axis3 = i64({}, {3});
  EXPECT_EQ(dft_error({{"axis", Attr{int64_t{2}}}}, 20, {&none, &axis0}, {2, 3, 4, 2}), "(success)");
  EXPECT_EQ(dft_error({}, 20, {&none, &axis_last}, {2, 3, 4, 2}),
            std::string(kFail) + "DFT: axis -1 invalid for rank 4 (last dim is complex component)");
  EXPECT_EQ(dft_error({}, 20, {&none, &axis3}, {2, 3, 4, 2}),
            std::string(kFail) + "DFT: axis 3 invalid for rank 4 (last dim is complex component)");
  // Present integer inputs without elements are refused, naming the node.
  EXPECT_EQ(dft_error({}, 20, {&empty}, {2, 3, 4, 2}),
            std::string(kFail) + "DFT: node 'n': the `dft_length` input has no elements; it must hold one value");
  EXPECT_EQ(dft_error({}, 20, {&none, &empty}, {2, 3, 4, 2}),
            std::string(kFail) + "DFT: node 'n': the `axis` input has no elements; it must hold one value");
  // Outputs of another rank, and of other outer dims, are refused.
  EXPECT_EQ(dft_error({}, 20, {}, {6, 4, 2}),
            std::string(kFail) + "DFT: node 'n': output shape [6, 4, 2] differs from the transform's shape [2, 3, 4, 2]");
  const T complex = f32({1, 4, 2}, std::vector<float>(8, 1.0f));
  EXPECT_EQ(dft_error({{"onesided", Attr{int64_t{1}}}}, 20, {}, {1, 3, 2}, nullptr, &complex),
            std::string(kFail) + "DFT: onesided=1 is valid only for real input (last dimension 1)");
}

TEST(Dft, ForwardThenInverseReturnsTheInput) {
  std::vector<float> spectrum, back;
  const T x = f32({1, 6, 2}, {1, 2, -3, 0.5f, 4, -1, 0, 2, 1, 1, -2, 3});
  ASSERT_EQ(dft_error({}, 20, {}, {1, 6, 2}, &spectrum, &x), "(success)");
  const T s = f32({1, 6, 2}, spectrum);
  ASSERT_EQ(dft_error({{"inverse", Attr{int64_t{1}}}}, 20, {}, {1, 6, 2}, &back, &s), "(success)");
  const std::vector<float> want = values<float>(x);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(back[i], want[i], 1e-5f) << i;
}

TEST(Stft, FramesAndRefusals) {
  const T signal = f32({1, 10, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), step = i64({}, {3}), four = i64({}, {4});
  const T none = absent();
  auto k = build("STFT", {}, 17);
  T y = out(DT::Float32, {1, 3, 3, 2});
  ASSERT_EQ(fail_text(run(*k, {&signal, &step, &none, &four}, {&y})), "(success)");
  // Without a window the first bin of each frame is its plain sum.
  const std::vector<float> got = values<float>(y);
  EXPECT_EQ(got[0], 10.0f);
  EXPECT_EQ(got[6], 22.0f);
  EXPECT_EQ(got[12], 34.0f);
  const T eleven = i64({}, {11}), w3 = f32({3}, {1, 1, 1});
  const T half_signal = make(DT::Float16, {1, 10, 1}, std::vector<uint16_t>(10, 0x3C00));
  const T half_w = f32({4}, {1, 1, 1, 1});
  T y16 = out(DT::Float16, {1, 3, 3, 2});
  EXPECT_EQ(fail_text(run(*k, {&signal, &step, &none, &eleven}, {&y})),
            std::string(kFail) + "STFT: frame length 11 exceeds signal length 10; STFT uses complete unpadded frames");
  EXPECT_EQ(fail_text(run(*k, {&signal, &step, &w3, &four}, {&y})),
            std::string(kFail) + "STFT: `window` length 3 must equal `frame_length` 4");
  EXPECT_EQ(fail_text(run(*k, {&half_signal, &step, &half_w}, {&y16})),
            std::string(kFail) + "STFT: `window` dtype Float32 must match `signal` dtype Float16");
  EXPECT_EQ(fail_text(run(*k, {&signal, &step}, {&y})),
            std::string(kFail) + "STFT: either optional `window` or `frame_length` must be provided");
  EXPECT_EQ(create_error("STFT", {{"onesided", Attr{int64_t{-1}}}}, 17),
            std::string(kFail) + "STFT: attribute `onesided` must be 0 or 1, got -1");
}

std::string window(const char* op, Attrs attrs, const T& size, T& y) {
  auto k = build(op, std::move(attrs), 17);
  return fail_text(run(*k, {&size}, {&y}));
}

TEST(Windows, CoefficientsTypesAndRefusals) {
  const T four = i64({}, {4});
  T y = out(DT::Float32, {4});
  ASSERT_EQ(window("HannWindow", {}, four, y), "(success)");
  const std::vector<float> periodic = values<float>(y);
  const std::vector<float> want_periodic{0, 0.5f, 1, 0.5f};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(periodic[i], want_periodic[i], 1e-6f);
  ASSERT_EQ(window("HannWindow", {{"periodic", Attr{int64_t{0}}}}, four, y), "(success)");
  const std::vector<float> symmetric = values<float>(y);
  const std::vector<float> want_symmetric{0, 0.75f, 0.75f, 0};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(symmetric[i], want_symmetric[i], 1e-6f);
  ASSERT_EQ(window("HammingWindow", {}, four, y), "(success)");
  EXPECT_NEAR(values<float>(y)[0], 4.0f / 46.0f, 1e-6f);
  EXPECT_NEAR(values<float>(y)[2], 1.0f, 1e-6f);
  ASSERT_EQ(window("BlackmanWindow", {}, four, y), "(success)");
  EXPECT_NEAR(values<float>(y)[1], 0.34f, 1e-6f);
  // N = 1, symmetric: 0 / 0 is NaN, which an integer output reads as 0.
  const T one = i64({}, {1});
  T y1 = out(DT::Float32, {1});
  ASSERT_EQ(window("HannWindow", {{"periodic", Attr{int64_t{0}}}}, one, y1), "(success)");
  EXPECT_TRUE(std::isnan(values<float>(y1)[0]));
  T i1 = out(DT::Int32, {1});
  ASSERT_EQ(window("HannWindow", {{"periodic", Attr{int64_t{0}}}, {"output_datatype", Attr{int64_t{6}}}}, one, i1),
            "(success)");
  EXPECT_EQ(values<int32_t>(i1)[0], 0);
  // Integer outputs truncate: a Hann window of 4 is 0 except its peak.
  T i64_out = out(DT::Int64, {4});
  ASSERT_EQ(window("HannWindow", {{"output_datatype", Attr{int64_t{7}}}}, four, i64_out), "(success)");
  EXPECT_EQ(values<int64_t>(i64_out), (std::vector<int64_t>{0, 0, 1, 0}));
  T empty = out(DT::Float32, {0});
  EXPECT_EQ(window("HannWindow", {}, i64({}, {0}), empty), "(success)");
  const std::string f = kFail;
  EXPECT_EQ(window("HannWindow", {{"output_datatype", Attr{int64_t{7}}}}, four, y),
            f + "HannWindow: output dtype Float32 does not match output_datatype Int64");
  EXPECT_EQ(window("HammingWindow", {{"output_datatype", Attr{int64_t{27}}}}, four, y),
            f + "HammingWindow: unsupported output_datatype attribute");
  EXPECT_EQ(window("BlackmanWindow", {}, i64({1}, {4}), y), f + "BlackmanWindow: size input must be a scalar");
  EXPECT_EQ(window("HannWindow", {}, i64({}, {-1}), y), f + "HannWindow: size must be non-negative");
  EXPECT_EQ(window("HannWindow", {}, i64({}, {5}), y), f + "HannWindow: output shape must be [5]");
  T b = out(DT::Bool, {4});
  EXPECT_EQ(window("HannWindow", {{"output_datatype", Attr{int64_t{9}}}}, four, b).rfind(
                f + "HannWindow: unsupported element type Bool", 0),
            0u);
}

}  // namespace
}  // namespace dovra::ep_cpu
