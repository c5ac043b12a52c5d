// The codec against protobuf's own: the fixtures were written by the onnx
// package and protobuf's Python codec (tests/fixtures/make_onnx_fixtures.py).
#include <gtest/gtest.h>

#include "../fixtures/fixture_files.hpp"
#include "onnx-std/convert.hpp"
#include "onnx-std/decode.hpp"
#include "onnx-std/encode.hpp"

namespace dovra::onnx_std {
namespace {

using dovra::testing::fixture_models;
using dovra::testing::read_fixture;
using dovra::testing::read_fixture_text;

class FixtureModel : public ::testing::TestWithParam<std::string> {};

// The onnx package writes proto2 bytes (unpacked repeated numbers, explicit
// defaults); decoding them and encoding again must give protobuf's proto3
// encoding of the same message, byte for byte.
TEST_P(FixtureModel, DecodingOnnxBytesAndEncodingGivesProtobufsProto3Bytes) {
  std::vector<uint8_t> onnx_bytes = read_fixture(GetParam() + ".onnx");
  std::vector<uint8_t> canonical = read_fixture(GetParam() + ".p3.pb");
  ASSERT_FALSE(onnx_bytes.empty());
  auto model = decode_model(onnx_bytes);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(encode_model(*model), canonical);
}

TEST_P(FixtureModel, CanonicalBytesSurviveARoundTrip) {
  std::vector<uint8_t> canonical = read_fixture(GetParam() + ".p3.pb");
  auto model = decode_model(canonical);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(encode_model(*model), canonical);
}

TEST_P(FixtureModel, TextFormatConvertsToTheSameBytesAsTheBinaryModel) {
  std::string text = read_fixture_text(GetParam() + ".textproto");
  ASSERT_FALSE(text.empty());
  auto bytes = convert_textproto_model(text);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, read_fixture(GetParam() + ".p3.pb"));
  EXPECT_EQ(bytes->capacity(), bytes->size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureModel, ::testing::ValuesIn(fixture_models()));

TEST(DecodedTree, HoldsTheFixtureValues) {
  auto model = decode_model(read_fixture("every_message_kind.onnx"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->ir_version, 13);
  EXPECT_EQ(model->model_version, -2);
  ASSERT_EQ(model->opset_import.size(), 2u);
  EXPECT_EQ(model->opset_import[1].domain, "com.example");
  ASSERT_TRUE(model->graph);
  const GraphProto& g = *model->graph;
  const NodeProto& custom = g.node.at(0);
  EXPECT_EQ(custom.input, (std::vector<std::string>{"x", ""}));
  const TensorProto& raw = g.initializer.at(0);
  EXPECT_EQ(raw.dims, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(raw.raw_data.size(), 16u);
  const TensorProto& i64 = g.initializer.at(3);
  EXPECT_EQ(i64.int64_data, (std::vector<int64_t>{INT64_MIN, 5}));
  EXPECT_EQ(g.initializer.at(5).uint64_data, (std::vector<uint64_t>{UINT64_MAX}));
  EXPECT_EQ(g.initializer.at(8).data_location, TensorProto::EXTERNAL);
  // A oneof member holding its default is still the active member.
  const auto& sharding = custom.device_configurations.at(0).sharding_spec.at(0).sharded_dim.at(0);
  EXPECT_EQ(std::get<int64_t>(sharding.simple_sharding.at(0).dim), 0);
  EXPECT_EQ(std::get<std::string>(sharding.simple_sharding.at(1).dim), "B");
  const TypeProto& x_type = *g.input.at(0).type;
  const auto& tensor = std::get<TypeProto::Tensor>(x_type.value);
  ASSERT_EQ(tensor.shape->dim.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(tensor.shape->dim[0].value), 2);
  EXPECT_EQ(std::get<std::string>(tensor.shape->dim[1].value), "N");
  EXPECT_EQ(tensor.shape->dim[2].value.index(), 0u);
  EXPECT_TRUE(std::holds_alternative<TypeProto::Opaque>(g.input.at(5).type->value));
}

}  // namespace
}  // namespace dovra::onnx_std
