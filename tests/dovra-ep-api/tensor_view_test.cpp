#include "dovra-ep-api/tensor_view.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "testing/fault.hpp"

namespace dovra::ep {
namespace {

using DT = DataType;

TEST(TensorView, Contiguity) {
  struct Case { std::vector<uint64_t> dims; std::vector<int64_t> strides; bool contiguous; };
  const Case cases[] = {
      {{2, 3}, {3, 1}, true},
      {{2, 3}, {1, 2}, false},
      {{2, 1}, {1, 5}, false},  // an extent-1 axis still needs the row-major stride
      {{2, 3}, {3}, false},
      {{}, {}, true},
      {{4, 0, 5}, {0, 5, 1}, true},
  };
  float storage[8] = {};
  for (const Case& c : cases) {
    auto v = TensorView::over(DT::Float32, c.dims, c.strides, storage, sizeof storage);
    EXPECT_EQ(v.is_contiguous(), c.contiguous) << ::testing::PrintToString(c.dims);
  }
}

TEST(TensorView, ElementCount) {
  std::vector<uint64_t> none, zero{4, 0, 5}, two{2, 3};
  EXPECT_EQ(TensorView::over(DT::Float32, none, {}, nullptr, 0).element_count(), 1u);
  EXPECT_EQ(TensorView::over(DT::Float32, zero, {}, nullptr, 0).element_count(), 0u);
  EXPECT_EQ(TensorView::over(DT::Float32, two, {}, nullptr, 0).element_count(), 6u);
}

TEST(TensorView, RawLayoutChecksInOrder) {
  struct Case { bool null; DT dtype; size_t dims; size_t strides; uint64_t offset; const char* error; };
  const Case cases[] = {
      {true, DT::String, 2, 1, 3, "invalid tensor view: data pointer is null"},
      {false, DT::Float32, 2, 1, 0, "invalid tensor view: rank mismatch: shape has 2 dims but strides has 1"},
      {false, DT::String, 1, 1, 0, "invalid tensor view: String dtype has no fixed-width raw layout"},
      {false, DT::Float32, 1, 1, 6, "invalid tensor view: byte_offset 6 is not a multiple of element size 4"},
      {false, DT::Complex128, 1, 1, 8, "invalid tensor view: byte_offset 8 is not a multiple of element size 16"},
      {false, DT::Uint8, 1, 1, 3, nullptr},
      {false, DT::Uint4, 1, 1, 3, nullptr},
      {false, DT::Float16, 0, 0, 2, nullptr},
  };
  for (const Case& c : cases) {
    auto r = check_raw_layout_parts(c.null, c.dtype, c.dims, c.strides, c.offset);
    if (c.error == nullptr)
      EXPECT_TRUE(r.is_ok()) << c.offset;
    else
      EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(TensorView, AbsentInputStandIn) {
  TensorView v = TensorView::empty(DT::Int64);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_TRUE(v.dims.empty());
  EXPECT_EQ(v.dtype, DT::Int64);
  EXPECT_EQ(v.device, (ir::DeviceId{ir::DeviceType::cpu(), 0}));
  EXPECT_EQ(v.check_raw_layout().error().display(), "invalid tensor view: data pointer is null");
}

TEST(TensorView, StridedAccessFollowsStrides) {
  // A transposed 3x2 view of a 2x3 row-major buffer.
  std::array<float, 6> data{0, 1, 2, 3, 4, 5};
  std::vector<uint64_t> dims{3, 2};
  std::vector<int64_t> strides{1, 3};
  auto v = TensorView::over(DT::Float32, dims, strides, data.data(), sizeof data);
  std::vector<float> logical;
  for (uint64_t i = 0; i < 3; ++i)
    for (uint64_t j = 0; j < 2; ++j) logical.push_back(v.at<float>(v.offset_of(std::array{i, j})));
  EXPECT_EQ(logical, (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

#if defined(DOVRA_CHECKED_VIEWS)
TEST(TensorView, AccessOutsideTheStorageIsAFault) {
  std::array<float, 4> data{};
  std::vector<uint64_t> dims{4};
  std::vector<int64_t> strides{1};
  auto v = TensorView::over(DT::Float32, dims, strides, data.data(), sizeof data);
  EXPECT_EQ(v.at<float>(3), 0.0f);
  EXPECT_EQ(testing::fault_message([&] { (void)v.at<float>(4); }),
            "tensor view access out of bounds: 4 bytes at byte 16 of a 16-byte storage");
  EXPECT_NE(testing::fault_message([&] { (void)v.at<float>(-1); }), "<no fault>");
  EXPECT_EQ(testing::fault_message([&] { (void)v.at<double>(0); }),
            "tensor view of Float32 accessed with a 8-byte element type");

  // The geometry claims more elements than the storage holds.
  std::vector<uint64_t> big{5};
  auto too_big = TensorViewMut::over(DT::Float32, big, strides, data.data(), sizeof data);
  EXPECT_NE(testing::fault_message([&] { (void)too_big.contiguous_span<float>(); }), "<no fault>");
  // An offset view stays within its storage only as far as the extent allows.
  std::vector<uint64_t> three{3};
  auto shifted = TensorView::over(DT::Float32, three, strides, data.data(), sizeof data, 4);
  EXPECT_EQ(shifted.contiguous_span<float>().size(), 3u);
  auto past = TensorView::over(DT::Float32, three, strides, data.data(), sizeof data, 8);
  EXPECT_NE(testing::fault_message([&] { (void)past.contiguous_span<float>(); }), "<no fault>");
}
#endif

TEST(TensorView, WritableViewWritesThrough) {
  std::array<int32_t, 3> data{};
  std::vector<uint64_t> dims{3};
  std::vector<int64_t> strides{1};
  auto out = TensorViewMut::over(DT::Int32, dims, strides, data.data(), sizeof data);
  auto span = out.contiguous_span<int32_t>();
  span[2] = 7;
  out.at<int32_t>(0) = 5;
  EXPECT_EQ(data, (std::array<int32_t, 3>{5, 0, 7}));
  EXPECT_EQ(out.as_const().at<int32_t>(2), 7);
}

}  // namespace
}  // namespace dovra::ep
