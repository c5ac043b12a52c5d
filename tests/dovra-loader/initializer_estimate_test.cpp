#include "dovra-loader/initializer_estimate.hpp"

#include <gtest/gtest.h>

#include "weights_test_support.hpp"

namespace dovra::loader {
namespace {

using onnx_std::TensorProto;
using testing::external_tensor;

InitializerByteEstimate estimate(std::vector<TensorProto> initializers) {
  onnx_std::ModelProto model;
  model.graph.emplace().initializer = std::move(initializers);
  return estimate_initializer_bytes(model);
}

TensorProto inline_tensor(int32_t type, std::vector<int64_t> dims, std::string raw = "") {
  TensorProto t;
  t.data_type = type;
  t.dims = std::move(dims);
  t.raw_data = support::Bytes::copy_of(raw);
  return t;
}

TEST(InitializerEstimate, ModelWithoutGraphCountsNothing) {
  EXPECT_EQ(estimate_initializer_bytes(onnx_std::ModelProto{}), (InitializerByteEstimate{0, 0}));
}

TEST(InitializerEstimate, CountsEachTensorOnItsSide) {
  struct Case {
    const char* what;
    TensorProto tensor;
    InitializerByteEstimate expected;
  };
  TensorProto typed_floats = inline_tensor(1, {2, 3});
  typed_floats.float_data = {1, 2, 3, 4, 5, 6};
  std::vector<Case> cases = {
      {"typed fields count by dims", typed_floats, {24, 0}},
      {"raw data counts as stored", inline_tensor(1, {100}, "0123456789"), {10, 0}},
      {"negative dims count as 0", inline_tensor(7, {-2, 4}), {0, 0}},
      {"unknown type counts nothing", inline_tensor(0, {4}), {0, 0}},
      {"overflowing dims count nothing", inline_tensor(1, {int64_t{1} << 62}), {0, 0}},
      {"explicit length wins", external_tensor("e", 1, {2}, {{"length", "4096"}}), {0, 4096}},
      {"first length decides", external_tensor("e", 1, {2}, {{"length", "+5"}, {"length", "7"}}), {0, 5}},
      {"bad length falls back to dims", external_tensor("e", 7, {4}, {{"length", "x12"}}), {0, 32}},
      {"bad first length is not skipped", external_tensor("e", 7, {4}, {{"length", "x"}, {"length", "1"}}), {0, 32}},
      {"no length, unknown type", external_tensor("e", 0, {4}, {{"location", "w"}}), {0, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(estimate({c.tensor}), c.expected) << c.what;
}

TEST(InitializerEstimate, TotalsSaturate) {
  auto huge = inline_tensor(2, {int64_t{1} << 62});
  auto ext = external_tensor("e", 2, {1}, {{"length", "18446744073709551615"}});
  EXPECT_EQ(estimate({huge, huge, huge, huge, huge, ext, ext}), (InitializerByteEstimate{UINT64_MAX, UINT64_MAX}));
}

}  // namespace
}  // namespace dovra::loader
