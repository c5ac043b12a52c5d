// Resize through the provider: the documented small cases of each mode and
// policy, the refusals users see, and views that are transposed or repeat
// elements (stride 0) giving what their dense copies give.
#include <gtest/gtest.h>

#include <string>

#include "dovra-ep-cpu/kernels/resize/resize.hpp"
#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using Attr = ir::AttributeValue;
using namespace dovra::ep_cpu::kernel_test;

ep::EpResult<std::unique_ptr<ep::Kernel>> create(const std::string& op, uint64_t opset, const Attrs& attrs) {
  return kernel_test::create(op.c_str(), attrs, opset);
}

Attr text(const char* s) { return Attr{std::string(s)}; }

struct Case {
  const char* what;
  uint64_t opset;
  Attrs attrs;
  std::vector<T> inputs;
  std::vector<uint64_t> out_dims;
  std::vector<float> want;  // empty with an error
  std::string error = "";
};

std::vector<Case> cases() {
  const T x4 = f32({1, 1, 1, 4}, {1, 2, 3, 4});
  const T no = f32({0}, {});
  return {
      {"opset 10 defaults: asymmetric floor", 10, {}, {f32({1, 1, 2}, {5, 7}), f32({3}, {1, 1, 2})}, {1, 1, 4},
       {5, 5, 7, 7}},
      {"opset 11 defaults: half_pixel round_prefer_floor", 13, {}, {f32({1, 1, 2}, {5, 7}), no, f32({3}, {1, 1, 2})},
       {1, 1, 4}, {5, 5, 7, 7}},
      {"round_prefer_ceil at a half", 13,
       {{"nearest_mode", text("round_prefer_ceil")}, {"coordinate_transformation_mode", text("asymmetric")}},
       {x4, no, f32({4}, {1, 1, 1, 2})}, {1, 1, 1, 8}, {1, 2, 2, 3, 3, 4, 4, 4}},
      {"scale 0.6 of 5 gives 3", 13, {}, {f32({1, 1, 5}, {1, 2, 3, 4, 5}), no, f32({3}, {1, 1, 0.6f})}, {1, 1, 3},
       {1, 3, 5}},
      {"linear align_corners", 13, {{"mode", text("linear")}, {"coordinate_transformation_mode", text("align_corners")}},
       {f32({1, 2}, {0, 3}), no, f32({2}, {1, 2})}, {1, 4}, {0, 1, 2, 3}},
      {"cubic exclude_outside renormalises at the border", 13,
       {{"mode", text("cubic")}, {"exclude_outside", Attr{int64_t{1}}}, {"coordinate_transformation_mode", text("asymmetric")}},
       {f32({1, 4}, {2, 2, 2, 2}), no, f32({2}, {1, 2})}, {1, 8}, {2, 2, 2, 2, 2, 2, 2, 2}},
      // Both axes sample at the common ratio 2/3, not at 3/4 for the last.
      {"not_larger with sizes on two axes", 13,
       {{"axes", Attr{std::vector<int64_t>{2, 3}}}, {"keep_aspect_ratio_policy", text("not_larger")}},
       {f32({1, 1, 3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), no, no, i64({2}, {2, 100})}, {1, 1, 2, 3},
       {0, 2, 3, 8, 10, 11}},
      {"tf_crop_and_resize outside takes the extrapolation value", 13,
       {{"mode", text("linear")}, {"coordinate_transformation_mode", text("tf_crop_and_resize")},
        {"extrapolation_value", Attr{9.0f}}, {"axes", Attr{std::vector<int64_t>{1}}}},
       {f32({1, 3}, {0, 1, 2}), f32({2}, {0.5f, 1.5f}), no, i64({1}, {3})}, {1, 3}, {1, 2, 9}},
      {"negative axis", 13, {{"axes", Attr{std::vector<int64_t>{-1}}}}, {f32({1, 2}, {4, 6}), no, f32({1}, {2})},
       {1, 4}, {4, 4, 6, 6}},
      {"duplicate axes", 13, {{"axes", Attr{std::vector<int64_t>{1, -3}}}},
       {f32({1, 1, 1, 1}, {1}), no, f32({2}, {1, 1})}, {1, 1, 1, 1}, {},
       "kernel execution failed: Resize: WHAT: axis -3 appears more than once. WHY: Resize axes must be unique. HOW: "
       "remove the duplicate axis."},
      {"both scales and sizes", 13, {}, {x4, no, f32({4}, {1, 1, 1, 1}), i64({4}, {1, 1, 1, 4})}, {1, 1, 1, 4}, {},
       "kernel execution failed: Resize: WHAT: expected exactly one non-empty scales or sizes input. WHY: Resize "
       "geometry would otherwise be missing or ambiguous. HOW: provide scales in slot 2 or sizes in slot 3, but not "
       "both."},
      {"policy with scales", 13, {{"keep_aspect_ratio_policy", text("not_larger")}}, {x4, no, f32({4}, {1, 1, 1, 1})},
       {1, 1, 1, 4}, {},
       "kernel execution failed: Resize: WHAT: scales were supplied with keep_aspect_ratio_policy other than "
       "\"stretch\". WHY: ONNX permits aspect-ratio policies only with sizes. HOW: use sizes or set "
       "keep_aspect_ratio_policy=\"stretch\"."},
      {"antialias", 18, {{"antialias", Attr{int64_t{1}}}}, {x4, no, f32({4}, {1, 1, 1, 1})}, {1, 1, 1, 4}, {},
       "kernel execution failed: Resize: WHAT: antialias=1 is not implemented by the native CPU kernel. WHY: ONNX "
       "antialiasing uses a widened reconstruction filter, not ordinary point interpolation. HOW: set antialias=0 "
       "or route this node to another EP."},
      {"zero extent", 13, {}, {f32({1, 0}, {}), no, f32({2}, {1, 2})}, {1, 0}, {},
       "kernel execution failed: Resize: WHAT: input shape [1, 0] contains a zero extent. WHY: interpolation cannot "
       "sample an empty axis. HOW: avoid resizing empty tensors or route this case to another EP."},
      {"wrong output shape", 13, {}, {x4, no, f32({4}, {1, 1, 1, 2})}, {1, 1, 1, 7}, {},
       "kernel execution failed: Resize: WHAT: output shape [1, 1, 1, 7] does not match the shape [1, 1, 1, 8] "
       "requested by scales/sizes. WHY: the executor buffer and Resize geometry disagree. HOW: run ONNX shape "
       "inference or allocate the requested output shape."},
  };
}

TEST(ResizeKernel, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto k = create("Resize", c.opset, c.attrs);
    ASSERT_TRUE(k.is_ok()) << k.error().display();
    T y = out(DT::Float32, c.out_dims);
    std::vector<const T*> in;
    for (const T& t : c.inputs) in.push_back(&t);
    auto r = run(*k.value(), in, {&y});
    if (!c.error.empty()) {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    EXPECT_EQ(values<float>(y), c.want);
  }
}

TEST(ResizeKernel, UnknownModeIsRefusedAtCreation) {
  auto k = create("Resize", 13, {{"mode", text("Linear")}});
  ASSERT_TRUE(k.is_err());
  EXPECT_EQ(k.error().display(),
            "kernel execution failed: Resize: WHAT: unsupported mode \"Linear\". WHY: this value is not implemented "
            "by the native CPU kernel. HOW: use one of nearest, linear, or cubic, or route this node to another EP.");
}

// X [2, 3, 4] read through a transposed and a stride-0 layout equals its
// dense copy in every mode.
TEST(ResizeKernel, StridedViewsEqualTheirDenseCopies) {
  std::vector<float> storage(24);
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>((i * 7) % 11) - 3.5f;
  T transposed{DT::Float32, {2, 3, 4}, {1, 2, 6}, {}, false};  // column-major
  T repeated{DT::Float32, {2, 3, 4}, {0, 4, 1}, {}, false};    // both images share rows 0..2
  for (T* t : {&transposed, &repeated}) {
    t->bytes.resize(storage.size() * 4);
    std::memcpy(t->bytes.data(), storage.data(), t->bytes.size());
  }
  const T scales = f32({3}, {1, 1.5f, 1.75f});
  const T no = f32({0}, {});
  for (const char* mode : {"nearest", "linear", "cubic"}) {
    for (const T* strided : {&transposed, &repeated}) {
      SCOPED_TRACE(mode);
      std::vector<float> dense_values(24);
      for (uint64_t i = 0; i < 24; ++i) {
        const uint64_t a = i / 12, b = (i / 4) % 3, c = i % 4;
        const int64_t at = static_cast<int64_t>(a) * strided->strides[0] + static_cast<int64_t>(b) * strided->strides[1] +
                           static_cast<int64_t>(c) * strided->strides[2];
        dense_values[i] = storage[static_cast<size_t>(at)];
      }
      const T dense = f32({2, 3, 4}, dense_values);
      auto k = create("Resize", 13, {{"mode", text(mode)}});
      ASSERT_TRUE(k.is_ok());
      T want = out(DT::Float32, {2, 4, 7}), got = out(DT::Float32, {2, 4, 7});
      ASSERT_TRUE(run(*k.value(), {&dense, &no, &scales}, {&want}).is_ok());
      ASSERT_TRUE(run(*k.value(), {strided, &no, &scales}, {&got}).is_ok());
      EXPECT_EQ(got.bytes, want.bytes);
    }
  }
}

TEST(ResizeKernel, AspectScaleChoice) {
  using P = std::pair<uint64_t, uint64_t>;
  const std::vector<P> ratios{{50, 100}, {50, 200}, {25, 100}};
  EXPECT_EQ(resize_aspect_scale(true, ratios), P(50, 200));  // 1/4, the earlier of two equal ones
  EXPECT_EQ(resize_aspect_scale(false, ratios), P(50, 100));
  EXPECT_EQ(resize_aspect_extent(3, 1, 2), 2u);  // a half rounds up
  EXPECT_EQ(resize_aspect_extent(4, 2, 3), 3u);
  EXPECT_FALSE(resize_aspect_extent(UINT64_MAX, 3, 1).has_value());
}

}  // namespace
}  // namespace dovra::ep_cpu
