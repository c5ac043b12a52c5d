// Binary models through the loader's entry: decoder failures become
// ProtobufParse, byte payloads can stay in the caller's buffer.
#include <gtest/gtest.h>

#include "../fixtures/fixture_files.hpp"
#include "dovra-loader/decode_model_proto.hpp"
#include "onnx-std/encode.hpp"

namespace dovra::loader {
namespace {

using dovra::testing::read_fixture;

std::string decode_error(std::span<const uint8_t> bytes) {
  auto model = decode_model_proto(bytes);
  return model ? std::string("<decoded>") : model.error().display();
}

TEST(DecodeModelProto, EmptyBytesGiveTheDefaultModel) {
  auto model = decode_model_proto(std::span<const uint8_t>());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->ir_version, 0);
  EXPECT_FALSE(model->graph);
}

TEST(DecodeModelProto, AModelCutInsideItsGraphIsABufferUnderflow) {
  std::vector<uint8_t> bytes = read_fixture("small_add.onnx");
  ASSERT_EQ(bytes.size(), 99u);
  // The graph spans bytes 2..92 (its opset_import follows): every cut past
  // its length prefix and before its end leaves it short of bytes.
  for (size_t cut : {size_t{92}, size_t{50}, size_t{5}}) {
    EXPECT_EQ(decode_error(std::span(bytes).first(cut)),
              "failed to parse ONNX protobuf: failed to decode Protobuf message: ModelProto.graph: buffer underflow")
        << cut;
  }
}

TEST(DecodeModelProto, AWrongWireTypeNamesEveryFieldOnTheWay) {
  // graph { input { type: <varint 1> } }
  std::vector<uint8_t> bytes = {0x3a, 0x04, 0x5a, 0x02, 0x10, 0x01};
  EXPECT_EQ(decode_error(bytes),
            "failed to parse ONNX protobuf: failed to decode Protobuf message: ValueInfoProto.type: GraphProto.input: "
            "ModelProto.graph: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(DecodeModelProto, NestingPastOneHundredLevelsFails) {
  auto nested = [](int levels) {
    onnx_std::ModelProto model;
    onnx_std::GraphProto* g = &model.graph.emplace();
    for (int i = 0; i < levels; ++i) g = &g->node.emplace_back().attribute.emplace_back().g.emplace();
    return onnx_std::encode_model(model);
  };
  EXPECT_TRUE(decode_model_proto(nested(33)));  // innermost graph at level 100
  std::string error = decode_error(nested(34));  // at level 103, its node at 101
  EXPECT_TRUE(error.starts_with("failed to parse ONNX protobuf: failed to decode Protobuf message: ")) << error;
  EXPECT_TRUE(error.ends_with("ModelProto.graph: recursion limit reached")) << error;
}

TEST(DecodeModelProto, FromBytesTensorPayloadsAreViewsOfTheBuffer) {
  std::vector<uint8_t> file = read_fixture("every_message_kind.onnx");
  support::Bytes buffer(file);
  auto model = decode_model_proto(buffer);
  ASSERT_TRUE(model) << model.error().display();
  const support::Bytes& raw = model->graph->initializer.at(0).raw_data;
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_GE(raw.data(), buffer.data());
  EXPECT_LE(raw.data() + raw.size(), buffer.data() + buffer.size());
  EXPECT_EQ(raw.owner(), buffer.owner());

  auto copied = decode_model_proto(std::span<const uint8_t>(file));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->graph->initializer.at(0).raw_data, raw);
  EXPECT_NE(copied->graph->initializer.at(0).raw_data.owner(), buffer.owner());
}

}  // namespace
}  // namespace dovra::loader
