// The broadcasting walk: stride rule, visiting order and offsets for the
// shapes bodies meet (scalars, rank mismatch, zero extents), its refusals,
// and large walks split over the task pool.
#include "dovra-ep-cpu/kernels/elementwise/broadcast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::elementwise {
namespace {

using Dims = std::vector<uint64_t>;

// Walks `input_dims` (input element k holds k) onto `out`, recording the
// input offset seen at each position and checking positions are 0, 1, ...
std::vector<uint64_t> offsets_of(const Dims& input_dims, const Dims& out) {
  std::vector<uint64_t> input(dims_element_count(input_dims));
  std::iota(input.begin(), input.end(), 0);
  std::vector<uint64_t> seen;
  auto r = broadcast_for_each(std::span<const uint64_t>(input), input_dims, out,
                              [&](uint64_t p, uint64_t x) {
                                EXPECT_EQ(p, seen.size());
                                seen.push_back(x);
                              });
  EXPECT_TRUE(r.is_ok());
  return seen;
}

TEST(BroadcastStrides, AlignRightAndZeroRepeatedAxes) {
  struct Case {
    Dims in, out, strides;
  };
  const Case cases[] = {
      {{2, 3}, {2, 3}, {3, 1}}, {{3}, {2, 3}, {0, 1}},     {{2, 1}, {2, 3}, {1, 0}},
      {{1, 3}, {2, 3}, {0, 1}}, {{}, {2, 3}, {0, 0}},      {{1, 1}, {1, 1}, {1, 1}},
      {{1, 1, 4}, {4}, {1}},    {{2, 0}, {2, 0}, {0, 1}},
  };
  for (const auto& c : cases) {
    auto r = broadcast_input_strides(c.in, c.out);
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    EXPECT_EQ(r.value(), c.strides);
  }
}

TEST(BroadcastStrides, RefusesIncompatibleExtents) {
  struct Case {
    Dims in, out;
    const char* text;
  };
  const Case cases[] = {
      {{2}, {3}, "broadcast incompatible: [2] vs [3]"},
      {{0}, {3}, "broadcast incompatible: [0] vs [3]"},
      {{4}, {2, 3}, "broadcast incompatible: [4] vs [2, 3]"},
      {{2, 3}, {2, 4}, "broadcast incompatible: [2, 3] vs [2, 4]"},
      // Surplus leading axes must not hide elements the walk never reads.
      {{2, 3}, {3}, "broadcast incompatible: [2, 3] vs [3]"},
      {{0, 3}, {3}, "broadcast incompatible: [0, 3] vs [3]"},
      {{2}, {}, "broadcast incompatible: [2] vs []"},
  };
  for (const auto& c : cases) {
    auto r = broadcast_input_strides(c.in, c.out);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(BroadcastForEach, VisitsRowMajorWithBroadcastOffsets) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(offsets_of({3}, {2, 3}), (V{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(offsets_of({2, 1}, {2, 3}), (V{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(offsets_of({1, 3}, {2, 3}), (V{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(offsets_of({}, {2, 2}), (V{0, 0, 0, 0}));
  EXPECT_EQ(offsets_of({}, {}), (V{0}));
  EXPECT_EQ(offsets_of({1}, {}), (V{0}));
  EXPECT_EQ(offsets_of({2, 1, 2}, {2, 2, 2}), (V{0, 1, 0, 1, 2, 3, 2, 3}));
  EXPECT_EQ(offsets_of({2, 1}, {3, 2, 2}), (V{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}));
  // Nine axes: past the odometer's inline storage.
  Dims nine(9, 2);
  std::vector<uint64_t> all(512);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(offsets_of(nine, nine), all);
}

TEST(BroadcastForEach, ZeroExtentVisitsNothing) {
  EXPECT_TRUE(offsets_of({0, 3}, {2, 0, 3}).empty());
  EXPECT_TRUE(offsets_of({2, 1, 3}, {2, 0, 3}).empty());
}

TEST(BroadcastForEach, MismatchVisitsNothing) {
  std::vector<float> in{1, 2};
  bool called = false;
  auto r = broadcast_for_each(std::span<const float>(in), Dims{2}, Dims{3},
                              [&](uint64_t, float) { called = true; });
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().display(), "broadcast incompatible: [2] vs [3]");
  EXPECT_FALSE(called);
}

TEST(BroadcastForEach, ShortInputIsAnInternalFault) {
  std::vector<float> in{1, 2};
  auto walk = [&](const Dims& dims, const Dims& out) {
    return broadcast_for_each(std::span<const float>(in), dims, out, [](uint64_t, float) {});
  };
  EXPECT_THROW((void)walk({3}, {2, 3}), support::InternalFault);
  std::vector<float> none;
  EXPECT_THROW((void)broadcast_for_each(std::span<const float>(none), Dims{}, Dims{},
                                        [](uint64_t, float) {}),
               support::InternalFault);
}

TEST(BroadcastForEachParallel, LargeWalkMatchesTheSerialWalk) {
  // [B, 1, C] against [B, N, C], big enough to be cut into pool tasks.
  const Dims in_dims{8, 1, 1000};
  const Dims out_dims{8, 97, 1000};
  std::vector<uint32_t> input(8000);
  std::iota(input.begin(), input.end(), 0u);
  const uint64_t n = dims_element_count(out_dims);
  ASSERT_GE(n, kBroadcastParallelMinElements * 2);
  std::vector<uint32_t> serial(n), parallel(n, 0xFFFFFFFFu);
  ASSERT_TRUE(broadcast_for_each(std::span<const uint32_t>(input), in_dims, out_dims,
                                 [&](uint64_t p, uint32_t x) { serial[p] = x; })
                  .is_ok());
  std::vector<uint8_t> visits(n, 0);
  ASSERT_TRUE(broadcast_for_each_parallel(std::span<const uint32_t>(input), in_dims, out_dims,
                                          [&](uint64_t p, uint32_t x) {
                                            parallel[p] = x;
                                            ++visits[p];
                                          })
                  .is_ok());
  EXPECT_EQ(parallel, serial);
  EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), static_cast<long>(n));
  // Spot check: element [b, i, c] reads input [b, 0, c].
  EXPECT_EQ(serial[(5 * 97 + 40) * 1000 + 7], 5u * 1000 + 7);
}

}  // namespace
}  // namespace dovra::ep_cpu::elementwise
