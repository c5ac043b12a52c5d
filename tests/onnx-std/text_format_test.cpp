// The TextFormat reader: what it accepts, what it encodes, and its messages.
#include <gtest/gtest.h>

#include <cmath>

#include "onnx-std/convert.hpp"
#include "onnx-std/decode.hpp"
#include "onnx-std/encode.hpp"
#include "onnx-std/schema.hpp"

namespace dovra::onnx_std {
namespace {

std::string convert_error(std::string_view text) {
  auto bytes = convert_textproto_model(text);
  return bytes ? std::string("<converted>") : bytes.error().display();
}

ModelProto convert_and_decode(std::string_view text) {
  auto bytes = convert_textproto_model(text);
  EXPECT_TRUE(bytes) << bytes.error().display();
  if (!bytes) return {};
  auto model = decode_model(*bytes);
  EXPECT_TRUE(model) << model.error().message();
  return model ? std::move(model).value() : ModelProto{};
}

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(TextFormatErrors, ParserMessages) {
  const ErrorCase cases[] = {
      // lexical
      {"ir_version: 1 @", "invalid token"},
      {"producer_name: \"abc", "invalid token"},
      {"producer_name: 09", "invalid token"},
      {"producer_name: \"a\nb\"", "invalid string character"},
      {"producer_name: \"\\q\"", "invalid string escape"},
      {"producer_name: \"\\x\"", "invalid string escape"},
      {"producer_name: \"\\400\"", "invalid string escape"},
      {"producer_name: \"\\ud800\"", "invalid string escape"},
      {"producer_name: \"\\U00110000\"", "invalid string escape"},
      {"producer_name: \"\\377\"", "string is not valid utf-8"},
      {"producer_name: \"\\xc3\" \"(\"", "string is not valid utf-8"},
      {"ir_version: 12abc", "whitespace is required between an integer literal and an identifier"},
      // structure
      {"}", "expected a field name, but found '}'"},
      {"ir_version: 1 \"x\"", "expected a field name, but found '\"x\"'"},
      {"graph {", "expected '}' or a field name, but reached end of input"},
      {"graph < name: \"g\" }", "expected '>' or a field name, but found '}'"},
      {"graph { 5 }", "expected '}' or a field name, but found '5'"},
      {"ir_version 1", "expected ':' or a message value, but found '1'"},
      {"graph: 5", "expected ':' or a message value, but found '5'"},
      {"graph", "expected ':' or a message value, but reached end of input"},
      {"ir_version:", "expected an integer, but reached end of input"},
      {"graph { initializer { dims: [1, 2 3] } }", "expected ',' or ']', but found '3'"},
      {"graph { initializer { dims: [1, 2", "expected ',' or ']', but reached end of input"},
      {"[1]", "expected an identifier, but found '1'"},
      {"[foo bar]", "expected ']' or '/', but found 'bar'"},
      {"[foo.bar]: 1", "extension 'foo.bar' not found for message 'onnx.ModelProto'"},
      {"graph { [type.googleapis.com/onnx.GraphProto] {} }",
       "the field type must be 'google.protobuf.Any' to use Any expansion syntax"},
      // fields
      {"graph { node { foo: 1 } }", "field 'foo' not found for message 'onnx.NodeProto'"},
      {"ir_version: 1 ir_version: 2", "'ir_version' is already set"},
      {"graph { } graph { }", "'graph' is already set"},
      {"graph { input { type { tensor_type {} sequence_type {} } } }", "a value is already set for oneof 'value'"},
      {"graph { input { type { tensor_type { shape { dim { dim_value: 1 dim_param: \"N\" } } } } } }",
       "a value is already set for oneof 'value'"},
      {"graph { input { type { tensor_type { shape { dim { dim_param: \"M\" dim_param: \"N\" } } } } } }",
       "'dim_param' is already set"},
      // values
      {"graph { node { attribute { type: FOO } } }", "value 'FOO' was not found for enum 'onnx.AttributeProto.AttributeType'"},
      {"graph { node { attribute { type: \"FLOAT\" } } }", "expected an identifier, but found '\"FLOAT\"'"},
      {"graph { initializer { data_type: FLOAT } }", "expected an integer, but found 'FLOAT'"},
      {"ir_version: 1.5", "expected an integer, but found '1.5'"},
      {"ir_version: -x", "expected an integer, but found 'x'"},
      {"ir_version: 9223372036854775808", "expected value to be a signed 64-bit integer, but the value 9223372036854775808 is out of range"},
      {"ir_version: -9223372036854775809", "expected value to be a signed 64-bit integer, but the value -9223372036854775809 is out of range"},
      {"ir_version: 99999999999999999999", "expected value to be a signed 64-bit integer, but the value 99999999999999999999 is out of range"},
      {"graph { initializer { data_type: 2147483648 } }", "expected value to be a signed 32-bit integer, but the value 2147483648 is out of range"},
      {"graph { initializer { data_type: -0x80000001 } }", "expected value to be a signed 32-bit integer, but the value -2147483649 is out of range"},
      {"graph { initializer { uint64_data: -1 } }", "expected value to be an unsigned 64-bit integer, but the value -1 is out of range"},
      {"graph { initializer { uint64_data: 18446744073709551616 } }", "expected value to be an unsigned 64-bit integer, but the value 18446744073709551616 is out of range"},
      {"graph { node { attribute { f: abc } } }", "expected a number, but found 'abc'"},
      {"producer_name: 5", "expected a string, but found '5'"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(convert_error(c.text), std::string("ONNX TextProto error: ") + c.message) << c.text;
  }
}

TEST(TextFormat, EmptyTextIsTheEmptyModel) {
  auto bytes = convert_textproto_model("");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
  auto blank = convert_textproto_model("  # only a comment\n");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST(TextFormat, AcceptsTheFormatsSyntaxVariants) {
  ModelProto m = convert_and_decode(
      "ir_version: 0x0d, producer_name: 'a' \"b\" # comments run to the end of the line\n"
      "graph: { name: \"g\"; node < op_type: \"Add\" input: [\"x\", \"y\"] > node [{op_type: \"Neg\"}, {}] }\n"
      "opset_import [{ domain: \"\" version: 017 }]");
  EXPECT_EQ(m.ir_version, 13);
  EXPECT_EQ(m.producer_name, "ab");
  ASSERT_TRUE(m.graph);
  EXPECT_EQ(m.graph->name, "g");
  ASSERT_EQ(m.graph->node.size(), 3u);
  EXPECT_EQ(m.graph->node[0].input, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.graph->node[1].op_type, "Neg");
  ASSERT_EQ(m.opset_import.size(), 1u);
  EXPECT_EQ(m.opset_import[0].version, 15);
}

TEST(TextFormat, StringEscapesResolveToBytes) {
  ModelProto m = convert_and_decode(
      "producer_name: \"\\a\\b\\f\\n\\r\\t\\v\\\\\\'\\\"\\?\\101\\x42\\u00e9\\U0001F600\\ud83d\\ude00\"\n"
      "graph { initializer { raw_data: \"\\000\\377\\x7\" } }");
  EXPECT_EQ(m.producer_name, "\a\b\f\n\r\t\v\\'\"?AB\xc3\xa9\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
  EXPECT_EQ(m.graph->initializer.at(0).raw_data.to_vector(), (std::vector<uint8_t>{0x00, 0xff, 0x07}));
}

TEST(TextFormat, NumbersTakeEveryLiteralForm) {
  ModelProto m = convert_and_decode(
      "model_version: -9223372036854775808\n"
      "graph { initializer { data_type: -0x80000000 uint64_data: [18446744073709551615, 0x10]\n"
      "  float_data: [1, -2.5, 1.5f, .25, 1e2, 1E-2, inf, -Infinity, nan, 1e40, 1e-50, -0]\n"
      "  double_data: [0x10, 1e308, 2.5e-320] }\n"
      "  node { attribute { type: FLOATS } attribute { type: 99 } attribute { type: -1 } } }");
  EXPECT_EQ(m.model_version, INT64_MIN);
  const TensorProto& t = m.graph->initializer.at(0);
  EXPECT_EQ(t.data_type, INT32_MIN);
  EXPECT_EQ(t.uint64_data, (std::vector<uint64_t>{UINT64_MAX, 16}));
  ASSERT_EQ(t.float_data.size(), 12u);
  EXPECT_EQ(t.float_data[0], 1.0f);
  EXPECT_EQ(t.float_data[1], -2.5f);
  EXPECT_EQ(t.float_data[2], 1.5f);
  EXPECT_EQ(t.float_data[3], 0.25f);
  EXPECT_EQ(t.float_data[4], 100.0f);
  EXPECT_EQ(t.float_data[5], 0.01f);
  EXPECT_EQ(t.float_data[6], INFINITY);
  EXPECT_EQ(t.float_data[7], -INFINITY);
  EXPECT_TRUE(std::isnan(t.float_data[8]));
  EXPECT_EQ(t.float_data[9], INFINITY);  // beyond float's range
  EXPECT_EQ(t.float_data[10], 0.0f);
  EXPECT_TRUE(std::signbit(t.float_data[11]));
  EXPECT_EQ(t.double_data, (std::vector<double>{16.0, 1e308, 2.5e-320}));
  const auto& attrs = m.graph->node.at(0).attribute;
  EXPECT_EQ(attrs.at(0).type, AttributeProto::FLOATS);
  EXPECT_EQ(attrs.at(1).type, 99);  // enumerations are open
  EXPECT_EQ(attrs.at(2).type, -1);
}

TEST(TextFormat, OneofMembersAndEmptyMessagesArePresentEvenWhenDefault) {
  ModelProto m = convert_and_decode(
      "graph { input { type { tensor_type { shape { dim { dim_value: 0 } dim {} } } } } }");
  const auto& tensor = std::get<TypeProto::Tensor>(m.graph->input.at(0).type->value);
  ASSERT_EQ(tensor.shape->dim.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(tensor.shape->dim[0].value), 0);
  EXPECT_EQ(tensor.shape->dim[1].value.index(), 0u);
  EXPECT_EQ(tensor.elem_type, 0);
}

// Text nesting `levels` subgraphs, each three message levels deep.
std::string nested_text(int levels, bool node_in_innermost) {
  std::string text = "graph {";
  for (int i = 0; i < levels; ++i) text += " node { attribute { g {";
  if (node_in_innermost) text += " node { }";
  for (int i = 0; i < levels; ++i) text += " } } }";
  return text + " }";
}

TEST(TextFormat, NestingIsBoundLikeTheBinaryDecoder) {
  auto deepest = convert_textproto_model(nested_text(33, false));  // innermost graph at level 100
  ASSERT_TRUE(deepest) << deepest.error().display();
  EXPECT_TRUE(decode_model(*deepest));
  EXPECT_EQ(convert_error(nested_text(33, true)), "ONNX TextProto error: recursion limit reached");
  // Far deeper text stops at the bound instead of exhausting the stack.
  EXPECT_EQ(convert_error(nested_text(20000, true)), "ONNX TextProto error: recursion limit reached");
}

TEST(SchemaPool, HoldsTheOnnxSchema) {
  const DescriptorPool& pool = onnx_descriptor_pool();
  EXPECT_EQ(&pool, &onnx_descriptor_pool());
  EXPECT_EQ(pool.file_name(), "onnx.proto3");
  EXPECT_EQ(pool.package(), "onnx");
  const char* messages[] = {
      "AttributeProto", "ValueInfoProto", "NodeProto", "IntIntListEntryProto", "NodeDeviceConfigurationProto",
      "ShardingSpecProto", "ShardedDimProto", "SimpleShardedDimProto", "TrainingInfoProto", "ModelProto",
      "DeviceConfigurationProto", "StringStringEntryProto", "TensorAnnotation", "GraphProto", "TensorProto",
      "SparseTensorProto", "TensorShapeProto", "TypeProto", "OperatorSetIdProto", "FunctionProto",
      "TensorProto.Segment", "TensorShapeProto.Dimension", "TypeProto.Tensor", "TypeProto.Sequence",
      "TypeProto.Map", "TypeProto.Optional", "TypeProto.SparseTensor", "TypeProto.Opaque"};
  for (const char* m : messages) EXPECT_NE(pool.find_message(std::string("onnx.") + m), nullptr) << m;
  EXPECT_EQ(pool.messages().size(), std::size(messages));
  const char* enums[] = {"AttributeProto.AttributeType", "TensorProto.DataType", "TensorProto.DataLocation",
                         "Version", "OperatorStatus"};
  for (const char* e : enums) EXPECT_NE(pool.find_enum(std::string("onnx.") + e), nullptr) << e;
  EXPECT_EQ(pool.enums().size(), std::size(enums));
  const EnumDescriptor* version = pool.find_enum("onnx.Version");
  EXPECT_EQ(version->find("IR_VERSION")->number, 13);
  EXPECT_EQ(version->find("IR_VERSION_2025_08_26")->number, 12);
  EXPECT_EQ(pool.find_enum("onnx.TensorProto.DataType")->find("INT2")->number, 26);
  EXPECT_EQ(pool.find_enum("onnx.TensorProto.DataType")->values.size(), 27u);
}

}  // namespace
}  // namespace dovra::onnx_std
