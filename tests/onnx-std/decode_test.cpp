// The binary decoder's rules and its error messages, on hand-made inputs.
#include <gtest/gtest.h>

#include <initializer_list>

#include "onnx-std/decode.hpp"
#include "onnx-std/encode.hpp"

namespace dovra::onnx_std {
namespace {

using Buf = std::vector<uint8_t>;

// A length-delimited field: key byte, length, payload.
Buf ld(uint8_t key, const Buf& payload) {
  Buf out{key};
  size_t n = payload.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keys of the fields used below: (number << 3) | wire type.
constexpr uint8_t kIrVersion = 0x08, kProducerName = 0x12, kGraph = 0x3a;  // ModelProto
constexpr uint8_t kNode = 0x0a, kGraphName = 0x12, kInitializer = 0x2a, kGraphInput = 0x5a;  // GraphProto
constexpr uint8_t kNodeInput = 0x0a, kAttribute = 0x2a;  // NodeProto
constexpr uint8_t kDimsPacked = 0x0a, kDataType = 0x10, kFloatData32 = 0x25, kRawData = 0x4a;  // TensorProto
constexpr uint8_t kValueInfoType = 0x12, kTensorType = 0x0a, kTensorShape = 0x12, kDim = 0x0a;

std::string decode_error(const Buf& in) {
  auto model = decode_model(in);
  return model ? std::string("<decoded>") : model.error().message();
}

struct ErrorCase {
  const char* what;
  Buf input;
  const char* message;
};

TEST(DecodeErrors, MessagesNameThePathAndTheFault) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const ErrorCase cases[] = {
      {"varint cut off", {kIrVersion}, "ModelProto.ir_version: invalid varint"},
      {"varint of eleven bytes", cat({{kIrVersion}, Buf(10, 0xff), {0x01}}), "ModelProto.ir_version: invalid varint"},
      {"varint beyond 64 bits", cat({{kIrVersion}, Buf(9, 0x80), {0x02}}), "ModelProto.ir_version: invalid varint"},
      {"key above 32 bits", {0x88, 0x80, 0x80, 0x80, 0x10}, "invalid key value: 4294967304"},
      {"wire type 6", {0x0e}, "invalid wire type value: 6"},
      {"wire type 7", {0x0f}, "invalid wire type value: 7"},
      {"field number 0", {0x00, 0x00}, "invalid tag value: 0"},
      {"scalar given as bytes", {0x0a, 0x00}, "ModelProto.ir_version: invalid wire type: LengthDelimited (expected Varint)"},
      {"message given as varint", {0x38, 0x01}, "ModelProto.graph: invalid wire type: Varint (expected LengthDelimited)"},
      {"known field with end group", {0x0c}, "ModelProto.ir_version: invalid wire type: EndGroup (expected Varint)"},
      {"float as sixty-four bit",
       ld(kGraph, ld(kInitializer, {0x21, 0, 0, 0, 0, 0, 0, 0, 0})),
       "TensorProto.float_data: GraphProto.initializer: ModelProto.graph: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"length past the input", {kGraph, 0x05, 0x0a, 0x00}, "ModelProto.graph: buffer underflow"},
      {"fixed32 past the input", ld(kGraph, ld(kInitializer, {kFloatData32, 0, 0})),
       "TensorProto.float_data: GraphProto.initializer: ModelProto.graph: buffer underflow"},
      {"string past the input", {kProducerName, 0x03, 'a'}, "ModelProto.producer_name: buffer underflow"},
      {"message content past its region", {kGraph, 0x02, kGraphName, 0x03, 'a', 'b', 'c'},
       "ModelProto.graph: delimited length exceeded"},
      {"packed varint past its region", ld(kGraph, ld(kInitializer, {kDimsPacked, 0x01, 0x80, 0x01})),
       "TensorProto.dims: GraphProto.initializer: ModelProto.graph: delimited length exceeded"},
      {"packed floats past their region", ld(kGraph, ld(kInitializer, {0x22, 0x05, 0, 0, 0x80, 0x3f, 0, 0, 0, 0, 0})),
       "TensorProto.float_data: GraphProto.initializer: ModelProto.graph: delimited length exceeded"},
      {"packed floats past the input", ld(kGraph, ld(kInitializer, {0x22, 0x05, 0, 0, 0x80, 0x3f, 0})),
       "TensorProto.float_data: GraphProto.initializer: ModelProto.graph: buffer underflow"},
      {"end group without start", {0x7c}, "unexpected end group tag"},
      {"end group of another field", {0x7b, 0x08, 0x01, 0x74}, "unexpected end group tag"},
      {"unknown fixed64 past the input", {0x79, 0x01}, "buffer underflow"},
      {"string not UTF-8", {kProducerName, 0x01, 0xff}, "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a string", {kProducerName, 0x03, 0xed, 0xa0, 0x80},
       "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"repeated string not UTF-8", ld(kGraph, ld(kNode, {kNodeInput, 0x02, 0xc3, 0x28})),
       "NodeProto.input: GraphProto.node: ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
      {"oneof member named by its oneof", ld(kGraph, ld(kGraphInput, ld(kValueInfoType, {0x08, 0x01}))),
       "TypeProto.value: ValueInfoProto.type: GraphProto.input: ModelProto.graph: invalid wire type: Varint (expected LengthDelimited)"},
      {"nested message named by its simple name",
       ld(kGraph, ld(kGraphInput, ld(kValueInfoType, ld(kTensorType, ld(kTensorShape, ld(kDim, {0x12, 0x01, 0xff})))))),
       "Dimension.value: TensorShapeProto.dim: Tensor.shape: TypeProto.value: ValueInfoProto.type: GraphProto.input: "
       "ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(decode_error(c.input), prefix + c.message) << c.what;
  }
}

TEST(DecodeRules, UnknownFieldsOfEveryWireTypeAreSkipped) {
  Buf in = cat({{0xf8, 0x06, 0x96, 0x01},              // field 111 varint
                {0xf9, 0x06, 1, 2, 3, 4, 5, 6, 7, 8},  // field 111 fixed64
                {0xfa, 0x06, 0x03, 1, 2, 3},           // field 111 bytes
                {0xfd, 0x06, 1, 2, 3, 4},              // field 111 fixed32
                {0xfb, 0x06, 0x08, 0x01, 0x7b, 0x7c, 0xfc, 0x06},  // field 111 group with a group inside
                {kIrVersion, 0x07}});
  auto model = decode_model(in);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->ir_version, 7);
}

TEST(DecodeRules, RepeatedNumbersArePackedOrNotAndBothAppend) {
  Buf tensor = cat({{0x08, 0x01}, ld(kDimsPacked, {0x02, 0x03}), {0x08, 0x04},
                    ld(0x22, {0, 0, 0x80, 0x3f}), {kFloatData32, 0, 0, 0, 0x40}});
  auto model = decode_model(ld(kGraph, ld(kInitializer, tensor)));
  ASSERT_TRUE(model) << model.error().message();
  const TensorProto& t = model->graph->initializer.at(0);
  EXPECT_EQ(t.dims, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(t.float_data, (std::vector<float>{1.0f, 2.0f}));
}

TEST(DecodeRules, SingularFieldsKeepTheLastValueAndMessagesMerge) {
  Buf in = cat({{kIrVersion, 0x01, kIrVersion, 0x02},
                ld(kGraph, ld(kGraphName, {'a'})),
                ld(kGraph, ld(kNode, {})),
                ld(kGraph, ld(kGraphName, {'b'}))});
  auto model = decode_model(in);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->ir_version, 2);
  EXPECT_EQ(model->graph->name, "b");
  EXPECT_EQ(model->graph->node.size(), 1u);
}

TEST(DecodeRules, EnumerationsAreOpenAndInt32KeepsTheLow32Bits) {
  // AttributeProto.type = 99 (no such name), data_type = 2^32 + 9.
  Buf attr = {0xa0, 0x01, 99};
  Buf tensor = {kDataType, 0x89, 0x80, 0x80, 0x80, 0x10};
  Buf in = ld(kGraph, cat({ld(kNode, ld(kAttribute, attr)), ld(kInitializer, tensor)}));
  auto model = decode_model(in);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->graph->node.at(0).attribute.at(0).type, 99);
  EXPECT_EQ(model->graph->initializer.at(0).data_type, 9);
  // A negative enum value survives as the ten-byte sign extension.
  model->graph->node[0].attribute[0].type = -1;
  auto again = decode_model(encode_model(*model));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->graph->node.at(0).attribute.at(0).type, -1);
}

TEST(DecodeRules, EmptyInputIsTheDefaultModel) {
  auto model = decode_model(Buf{});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->ir_version, 0);
  EXPECT_FALSE(model->graph);
  EXPECT_TRUE(encode_model(*model).empty());
}

TEST(DecodeRules, BytesFieldsViewTheSourceBufferAndKeepItAlive) {
  Buf in = ld(kGraph, ld(kInitializer, ld(kRawData, {1, 2, 3, 4})));
  ModelProto model;
  {
    support::Bytes source(in);  // owns a copy, dropped at the end of the block
    auto decoded = decode_model(source);
    ASSERT_TRUE(decoded);
    const support::Bytes& raw = decoded->graph->initializer.at(0).raw_data;
    EXPECT_GE(raw.data(), source.data());
    EXPECT_LE(raw.data() + raw.size(), source.data() + source.size());
    EXPECT_EQ(raw.owner(), source.owner());
    model = std::move(decoded).value();
  }
  EXPECT_EQ(model.graph->initializer.at(0).raw_data.to_vector(), (Buf{1, 2, 3, 4}));
}

TEST(DecodeRules, FromASpanBytesFieldsAreCopies) {
  Buf in = ld(kGraph, ld(kInitializer, ld(kRawData, {1, 2, 3, 4})));
  auto model = decode_model(std::span<const uint8_t>(in));
  ASSERT_TRUE(model);
  const support::Bytes& raw = model->graph->initializer.at(0).raw_data;
  EXPECT_TRUE(raw.data() < in.data() || raw.data() >= in.data() + in.size());
  EXPECT_EQ(raw.to_vector(), (Buf{1, 2, 3, 4}));
}

// A model whose graphs nest `levels` control-flow subgraphs deep; each costs
// three levels (GraphProto, NodeProto, AttributeProto).
ModelProto nested_model(int levels, bool node_in_innermost) {
  ModelProto model;
  GraphProto* g = &model.graph.emplace();
  for (int i = 0; i < levels; ++i) {
    AttributeProto& a = g->node.emplace_back().attribute.emplace_back();
    a.name = "then_branch";
    g = &a.g.emplace();
  }
  if (node_in_innermost) g->node.emplace_back().op_type = "Identity";
  return model;
}

TEST(DecodeRules, MessagesMayLieAtMostOneHundredLevelsDeep) {
  // The innermost graph of 33 subgraphs lies at level 1 + 3 * 33 = 100.
  EXPECT_TRUE(decode_model(encode_model(nested_model(33, false))));
  std::string error = decode_error(encode_model(nested_model(33, true)));
  EXPECT_TRUE(error.starts_with("failed to decode Protobuf message: GraphProto.node: AttributeProto.g: "
                                "NodeProto.attribute: GraphProto.node:"))
      << error;
  EXPECT_TRUE(error.ends_with("AttributeProto.g: NodeProto.attribute: GraphProto.node: ModelProto.graph: "
                              "recursion limit reached"))
      << error;
}

TEST(DecodeRules, GroupsShareTheNestingBudget) {
  Buf deep;
  for (int i = 0; i < 200; ++i) deep.push_back(0x7b);  // field 15 start group, never ended
  EXPECT_EQ(decode_error(deep), "failed to decode Protobuf message: recursion limit reached");
}

}  // namespace
}  // namespace dovra::onnx_std
