// GridSample and AffineGrid through the provider: where -1 and +1 land under
// each align_corners, the padding rules at the edges, ties of nearest
// rounding, the mode aliases, and the refusals in their documented order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dovra-ep-cpu/kernels/grid_sample/grid_sample.hpp"
#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using Attr = ir::AttributeValue;
using namespace dovra::ep_cpu::kernel_test;
using P = GridSamplePadding;

Attrs mode(const char* m, const char* padding = "zeros", int64_t align = 0) {
  return {{"mode", Attr{std::string(m)}}, {"padding_mode", Attr{std::string(padding)}}, {"align_corners", Attr{align}}};
}

// Samples the row [10, 20, 30] at normalised x positions.
std::vector<float> sample_row(const Attrs& attrs, const std::vector<float>& xs, uint64_t opset = 20) {
  auto k = build("GridSample", attrs, opset);
  const T x = f32({1, 1, 1, 3}, {10, 20, 30});
  std::vector<float> g;
  for (float v : xs) g.insert(g.end(), {v, 0.0f});
  const T grid = f32({1, 1, xs.size(), 2}, g);
  T y = out(DT::Float32, {1, 1, 1, xs.size()});
  EXPECT_TRUE(run(*k, {&x, &grid}, {&y}).is_ok());
  return values<float>(y);
}

TEST(GridSample, CoordinatesAndTaps) {
  EXPECT_EQ(grid_sample_source_coordinate(P::Zeros, true, 5, -1.0f), 0.0f);
  EXPECT_EQ(grid_sample_source_coordinate(P::Zeros, true, 5, 1.0f), 4.0f);
  EXPECT_EQ(grid_sample_source_coordinate(P::Zeros, false, 5, -1.0f), -0.5f);
  EXPECT_EQ(grid_sample_source_coordinate(P::Zeros, false, 5, 1.0f), 4.5f);
  EXPECT_EQ(grid_sample_source_coordinate(P::Border, false, 5, 1.0f), 4.0f);
  EXPECT_EQ(grid_sample_source_coordinate(P::Reflection, false, 1, 0.7f), 0.0f);
  // Reflection off the far edge at 4.5 and back: 5.0 reflects to 4.0.
  EXPECT_EQ(grid_sample_source_coordinate(P::Reflection, false, 5, 1.2f), 4.0f);
  EXPECT_EQ(grid_sample_tap_index(P::Zeros, false, -1, 3), std::nullopt);
  EXPECT_EQ(grid_sample_tap_index(P::Border, false, 7, 3), 2u);
  EXPECT_EQ(grid_sample_tap_index(P::Reflection, true, -1, 3), 1u);
  EXPECT_EQ(grid_sample_tap_index(P::Reflection, false, 5, 1), 0u);
  EXPECT_EQ(grid_sample_tap_index(P::Border, false, 0, 0), std::nullopt);
}

TEST(GridSample, EdgesPaddingAndRounding) {
  // align_corners=1: -1 and +1 are the centres of the end elements.
  EXPECT_EQ(sample_row(mode("linear", "zeros", 1), {-1.0f, 1.0f}), (std::vector<float>{10, 30}));
  // x = -0.5 (g = -1 without align_corners): half the first element, or all of it at the border.
  EXPECT_EQ(sample_row(mode("linear"), {-1.0f}), (std::vector<float>{5}));
  EXPECT_EQ(sample_row(mode("linear", "border"), {-1.0f}), (std::vector<float>{10}));
  // Ties round to even: x = 0.5 and 1.5 (align_corners=1, x = g + 1).
  EXPECT_EQ(sample_row(mode("nearest", "zeros", 1), {-0.5f, 0.5f}), (std::vector<float>{10, 30}));
  // The aliases at both versions.
  for (uint64_t opset : {16, 20}) {
    const std::vector<float> xs{-0.9f, -0.2f, 0.35f, 1.3f};
    EXPECT_EQ(sample_row(mode("bilinear", "reflection"), xs, opset), sample_row(mode("linear", "reflection"), xs));
    EXPECT_EQ(sample_row(mode("bicubic", "border"), xs, opset), sample_row(mode("cubic", "border"), xs));
  }
}

TEST(GridSample, EmptyGridGivesAnEmptyOutput) {
  auto k = build("GridSample");
  const T x = f32({1, 2, 2, 2}, std::vector<float>(8, 1.0f)), grid = f32({1, 0, 3, 2}, {});
  T y = out(DT::Float32, {1, 2, 0, 3});
  EXPECT_TRUE(run(*k, {&x, &grid}, {&y}).is_ok());
}

TEST(GridSample, Refusals) {
  EXPECT_EQ(create_error("GridSample", {{"mode", Attr{std::string("area")}}}),
            std::string(kFail) + "GridSample: unsupported mode area; expected linear, nearest, or cubic");
  EXPECT_EQ(create_error("GridSample", {{"padding_mode", Attr{std::string("wrap")}}}),
            std::string(kFail) + "GridSample: unsupported padding_mode wrap; expected zeros, border, or reflection");
  struct Case {
    Attrs attrs;
    uint64_t opset;
    T x, grid;
    std::vector<uint64_t> out_dims;
    const char* error;
  };
  const T volume = f32({1, 1, 2, 2, 2}, std::vector<float>(8)), grid3 = f32({1, 1, 1, 1, 3}, {0, 0, 0});
  const T plane = f32({1, 1, 2, 2}, std::vector<float>(4)), grid2 = f32({1, 1, 1, 2}, {0, 0});
  const Case cases[] = {
      {{}, 16, volume, grid3, {1, 1, 1, 1, 1}, "GridSample: 3D input requires opset 20 or later"},
      {mode("cubic"), 20, volume, grid3, {1, 1, 1, 1, 1}, "GridSample: cubic mode is defined only for 2-D input"},
      {{}, 20, f32({1, 2}, {0, 0}), grid2, {1}, "GridSample: X must have rank 4 (2-D) or 5 (volumetric)"},
      {{}, 20, plane, grid3, {1}, "GridSample: grid must have shape [N, spatial..., 2] with the same batch as X"},
      {{}, 20, plane, grid2, {1, 1, 2, 1}, "GridSample: output shape [1, 1, 2, 1], expected [1, 1, 1, 1]"},
      {{}, 20, f32({1, 1, 0, 2}, {}), grid2, {1, 1, 1, 1}, "GridSample: input spatial dimensions must be non-zero"},
  };
  for (const Case& c : cases) {
    auto k = build("GridSample", c.attrs, c.opset);
    T y = out(DT::Float32, c.out_dims);
    EXPECT_EQ(fail_text(run(*k, {&c.x, &c.grid}, {&y})), std::string(kFail) + c.error);
  }
}

TEST(AffineGrid, BaseCoordinatesAndRefusals) {
  const T identity = f32({1, 2, 3}, {1, 0, 0, 0, 1, 0});
  auto grid_of = [&](int64_t align, std::vector<int64_t> size, std::vector<uint64_t> dims) {
    auto k = build("AffineGrid", {{"align_corners", Attr{align}}}, 20);
    const T s = i64({size.size()}, size);
    T y = out(DT::Float32, dims);
    EXPECT_TRUE(run(*k, {&identity, &s}, {&y}).is_ok());
    return values<float>(y);
  };
  // W = 2 without align_corners: x is -0.5 and 0.5; H = 1 with align_corners: y is 0.
  EXPECT_EQ(grid_of(0, {1, 3, 1, 2}, {1, 1, 2, 2}), (std::vector<float>{-0.5f, 0, 0.5f, 0}));
  EXPECT_EQ(grid_of(1, {1, 3, 1, 2}, {1, 1, 2, 2}), (std::vector<float>{-1, 0, 1, 0}));
  auto k = build("AffineGrid", {}, 20);
  const std::pair<std::vector<int64_t>, const char*> cases[] = {
      {{1, -1, 2, 2}, "AffineGrid: size must contain N, C, and 2 non-negative spatial dimensions"},
      {{1, 1, -1, 2}, "AffineGrid: size dimensions must be non-negative"},
      {{2, 1, 2, 2}, "AffineGrid: theta batch 1 does not match size batch 2"},
      {{1, 1, 3, 2}, "AffineGrid: output shape [1, 2, 2, 2], expected [1, 3, 2, 2]"},
  };
  for (const auto& [size, error] : cases) {
    const T s = i64({size.size()}, size);
    T y = out(DT::Float32, {1, 2, 2, 2});
    EXPECT_EQ(fail_text(run(*k, {&identity, &s}, {&y})), std::string(kFail) + error);
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
