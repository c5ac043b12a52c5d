#include "dovra-ir/layout.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "dovra-support/text.hpp"

namespace dovra::ir {
namespace {

using Dims = std::vector<uint64_t>;
using Strides = std::vector<int64_t>;
constexpr int64_t kMinStride = std::numeric_limits<int64_t>::min();

TEST(Layout, ContiguousStrides) {
  const std::pair<Dims, Dims> cases[] = {
      {{}, {}},
      {{5}, {1}},
      {{2, 3, 4}, {12, 4, 1}},
      {{7, 0, 3}, {0, 3, 1}},  // a zero extent zeroes every stride before it
      {{0}, {1}},
      // The first extent is never used, so it cannot overflow the strides.
      {{UINT64_MAX, 2, 2}, {4, 2, 1}},
      // Products wrap instead of failing.
      {{1, uint64_t{1} << 32, uint64_t{1} << 32}, {0, uint64_t{1} << 32, 1}},
  };
  for (const auto& [dims, strides] : cases)
    EXPECT_EQ(contiguous_strides(dims), strides) << support::debug_string(dims);
}

TEST(Layout, EffectiveStridesPreferExplicitStrides) {
  const Dims dims = {2, 3, 4};
  TensorLayout explicit_layout;
  explicit_layout.strides = Strides{1, 2};  // taken as given, even with the wrong count
  EXPECT_EQ(Layout::effective_strides(explicit_layout, dims), (Strides{1, 2}));

  for (LayoutFormat::Kind kind : {LayoutFormat::Kind::Contiguous, LayoutFormat::Kind::ChannelsLast,
                                  LayoutFormat::Kind::Blocked, LayoutFormat::Kind::Custom}) {
    TensorLayout implicit;
    implicit.format = LayoutFormat{kind, 16};
    EXPECT_EQ(Layout::effective_strides(implicit, dims), (Strides{12, 4, 1}));
  }
  TensorLayout empty_explicit;
  empty_explicit.strides = Strides{};
  EXPECT_EQ(Layout::effective_strides(empty_explicit, dims), Strides{});
}

TEST(Layout, BroadcastShapes) {
  const std::tuple<Dims, Dims, Dims> ok_cases[] = {
      {{2, 1, 3}, {4, 1}, {2, 4, 3}},
      {{4, 1}, {2, 1, 3}, {2, 4, 3}},
      {{}, {3}, {3}},
      {{3}, {}, {3}},
      {{}, {}, {}},
      {{1}, {0}, {0}},
      {{0}, {1}, {0}},
      {{0}, {0}, {0}},
      {{5, 1, 7}, {1, 6, 1}, {5, 6, 7}},
      {{2, 3}, {2, 3}, {2, 3}},
  };
  for (const auto& [a, b, out] : ok_cases) {
    auto r = broadcast_shapes(a, b);
    ASSERT_TRUE(r.is_ok()) << support::debug_string(a) << " vs " << support::debug_string(b);
    EXPECT_EQ(r.value(), out);
  }

  const std::pair<Dims, Dims> bad_cases[] = {{{5}, {0}}, {{0}, {5}}, {{2}, {3}}, {{2, 3}, {4, 3}}, {{3, 2, 2}, {4, 2}}};
  for (const auto& [a, b] : bad_cases) {
    auto r = broadcast_shapes(a, b);
    ASSERT_TRUE(r.is_err()) << support::debug_string(a) << " vs " << support::debug_string(b);
    const auto* e = std::get_if<IrError::BroadcastIncompatible>(&r.error().v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->a, a);  // the whole inputs, not the clashing axis
    EXPECT_EQ(e->b, b);
  }
  EXPECT_EQ(broadcast_shapes(Dims{2}, Dims{3}).error().display(), "broadcast incompatible: [2] vs [3]");
}

TEST(Layout, IsDenseLayout) {
  struct Case { Dims dims; Strides strides; bool dense; const char* why; };
  const Case cases[] = {
      {{2, 3}, {3, 1}, true, "row-major"},
      {{2, 3}, {1, 2}, true, "column-major"},
      {{4}, {-1}, true, "reversed"},
      {{2, 3}, {-3, -1}, true, "reversed on both axes"},
      {{2, 3, 4}, {1, 8, 2}, true, "permuted"},
      {{2, 2}, {1, 1}, false, "overlap"},
      {{2, 2}, {4, 1}, false, "gap"},
      {{4}, {2}, false, "stride 2"},
      {{3}, {0}, false, "broadcast stride"},
      {{2, 3}, {3, 1, 1}, false, "stride count differs"},
      {{}, {}, true, "scalar"},
      {{1, 5}, {99, 1}, true, "extent-1 axis ignored"},
      {{0, 3}, {3, 1}, true, "empty tensor"},
      {{0, 3}, {7, 1}, true, "zero extent ignored outside row-major"},
      {{1, 1}, {5, 9}, true, "no counted axis"},
      // Equal strides keep axis order: (1, 2) then (1, 3) spans 2, not 3.
      {{2, 3}, {1, 1}, false, "equal strides"},
      {{3, 2, 2}, {1, 3, 3}, false, "repeated stride"},
      // Blocks of 2^64 elements: the last product may overflow, an inner one may not.
      {{uint64_t{1} << 62, 2, 2}, {1, int64_t{1} << 62, kMinStride}, true, "2^64-element block"},
      {{uint64_t{1} << 62, 4, 2}, {1, int64_t{1} << 62, kMinStride}, false, "stride short of 2^64"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dense_layout(c.dims, c.strides), c.dense) << c.why;
}

// Above eight counted axes the sort runs on the heap; the answer must not change.
TEST(Layout, IsDenseLayoutBeyondEightAxes) {
  for (size_t rank : {8u, 9u, 12u}) {
    Dims dims(rank, 2);
    Strides row_major(rank), reversed(rank), gapped(rank);
    for (size_t i = 0; i < rank; ++i) {
      row_major[i] = int64_t{1} << (rank - 1 - i);
      reversed[i] = int64_t{1} << i;  // the first axis is the fastest
    }
    gapped = reversed;
    gapped[rank - 1] *= 2;
    SCOPED_TRACE(rank);
    EXPECT_TRUE(is_dense_layout(dims, row_major));
    EXPECT_TRUE(is_dense_layout(dims, reversed));
    EXPECT_FALSE(is_dense_layout(dims, gapped));
    Strides twins = reversed;
    twins[rank - 1] = twins[0];  // a duplicated stride among many axes
    EXPECT_FALSE(is_dense_layout(dims, twins));
  }
}

}  // namespace
}  // namespace dovra::ir
