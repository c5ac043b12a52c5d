// TextFormat models through the loader's entry.
#include <gtest/gtest.h>

#include <thread>

#include "../fixtures/fixture_files.hpp"
#include "dovra-loader/decode_model_proto.hpp"
#include "dovra-loader/text_format_model.hpp"

namespace dovra::loader {
namespace {

using dovra::testing::fixture_models;
using dovra::testing::read_fixture;
using dovra::testing::read_fixture_text;

std::string parse_error(std::string_view text) {
  auto bytes = parse_text_format_model(text);
  return bytes ? std::string("<parsed>") : bytes.error().display();
}

TEST(ParseTextFormatModel, FailuresAreTextProtoParse) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"graph { node { foo: 1 } }", "field 'foo' not found for message 'onnx.NodeProto'"},
      {"graph { input { type { tensor_type {} sequence_type {} } } }", "a value is already set for oneof 'value'"},
      {"graph { input { type { tensor_type { shape { dim { dim_value: 1 dim_param: \"n\" } } } } } }",
       "a value is already set for oneof 'value'"},
      {"ir_version: 8\nir_version: 9", "'ir_version' is already set"},
      {"graph { node { attribute { type: FOO } } }",
       "value 'FOO' was not found for enum 'onnx.AttributeProto.AttributeType'"},
      {"graph { initializer { data_type: FLOAT } }", "expected an integer, but found 'FLOAT'"},
  };
  for (const Case& c : cases) {
    auto bytes = parse_text_format_model(c.text);
    ASSERT_FALSE(bytes) << c.text;
    EXPECT_TRUE(std::holds_alternative<LoadError::TextProtoParse>(bytes.error().v));
    EXPECT_EQ(bytes.error().display(), std::string("failed to parse ONNX protobuf TextFormat: ") + c.message);
  }
  EXPECT_EQ(parse_error("graph { node { attribute { type: FLOAT } } }"), "<parsed>");
}

TEST(ParseTextFormatModel, EmptyTextIsEmptyBytes) {
  auto bytes = parse_text_format_model("");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
}

TEST(ParseTextFormatModel, FixtureTextsGiveTheBinaryModel) {
  for (const std::string& name : fixture_models()) {
    auto bytes = parse_text_format_model(read_fixture_text(name + ".textproto"));
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(*bytes, read_fixture(name + ".p3.pb")) << name;
    EXPECT_EQ(bytes->capacity(), bytes->size());
    EXPECT_TRUE(decode_model_proto(*bytes)) << name;
  }
}

TEST(LoaderPool, IsBuiltOnceForConcurrentFirstConversions) {
  std::string text = read_fixture_text("small_add.textproto");
  bool ok[2] = {false, false};
  std::thread a([&] { ok[0] = parse_text_format_model(text).is_ok(); });
  std::thread b([&] { ok[1] = parse_text_format_model(text).is_ok(); });
  a.join();
  b.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(&loader_onnx_descriptor_pool(), &loader_onnx_descriptor_pool());
  EXPECT_NE(loader_onnx_descriptor_pool().find_message("onnx.ModelProto"), nullptr);
}

}  // namespace
}  // namespace dovra::loader
