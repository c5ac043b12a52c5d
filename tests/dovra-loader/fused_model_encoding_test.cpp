// The canonical encoding of fused models and model-local functions: byte
// layouts the fusion relies on, agreement with protobuf's own proto3
// serialization of models the `onnx` package wrote, and function identity.
#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "dovra-loader/decode_model_proto.hpp"
#include "dovra-loader/fused_model_encoding.hpp"

namespace dovra::loader {
namespace {

namespace fs = std::filesystem;
using namespace onnx_std;
using Buf = std::vector<uint8_t>;

AttributeProto float_attribute(float f) {
  AttributeProto a;
  a.f = f;
  return a;
}

FunctionProto function_with(AttributeProto attribute) {
  FunctionProto fn;
  fn.attribute_proto.push_back(std::move(attribute));
  return fn;
}

FunctionProto function_with_dim(TensorShapeProto::Dimension dim) {
  TypeProto::Tensor tensor;
  tensor.shape.emplace().dim.push_back(std::move(dim));
  ValueInfoProto info;
  info.type.emplace().value = std::move(tensor);
  FunctionProto fn;
  fn.value_info.push_back(std::move(info));
  return fn;
}

struct LayoutCase {
  const char* what;
  Buf encoded;
  Buf expected;
};

TEST(FusedEncodingLayout, FieldsAreWrittenAsTheFusionExpects) {
  ModelProto empty_graph;
  empty_graph.graph.emplace();
  ModelProto graph_metadata;
  graph_metadata.graph.emplace().metadata_props.emplace_back();
  ModelProto unordered;  // set in declaration order, written in number order
  unordered.opset_import.push_back({"", 21});
  unordered.ir_version = 10;
  unordered.functions.emplace_back();
  unordered.metadata_props.push_back({"k", ""});
  ModelProto negative;
  negative.ir_version = -1;
  AttributeProto ints;
  ints.ints = {1, 300};
  AttributeProto floats;
  floats.floats = {1.0f};
  AttributeProto enum_negative;
  enum_negative.type = -1;
  AttributeProto empty_strings;
  empty_strings.strings = {Bytes(), Bytes()};
  TensorShapeProto::Dimension zero_dim;
  zero_dim.value = int64_t{0};
  TensorShapeProto::Dimension empty_param;
  empty_param.value = std::string();
  const Buf ten_ff_01 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

  const std::vector<LayoutCase> cases = {
      {"default model", encode_fused_model(ModelProto{}), {}},
      {"present empty graph", encode_fused_model(empty_graph), {0x3A, 0x00}},
      {"two-byte key from field 16", encode_fused_model(graph_metadata), {0x3A, 0x03, 0x82, 0x01, 0x00}},
      {"ascending field numbers", encode_fused_model(unordered),
       {0x08, 0x0A, 0x42, 0x02, 0x10, 0x15, 0x72, 0x03, 0x0A, 0x01, 'k', 0xCA, 0x01, 0x00}},
      {"negative int64", encode_fused_model(negative),
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"packed ints", encode_function_proto(function_with(ints)), {0x5A, 0x05, 0x42, 0x03, 0x01, 0xAC, 0x02}},
      {"packed floats", encode_function_proto(function_with(floats)),
       {0x5A, 0x06, 0x3A, 0x04, 0x00, 0x00, 0x80, 0x3F}},
      {"negative enum sign-extended", encode_function_proto(function_with(enum_negative)),
       [&] { Buf b = {0x5A, 0x0C, 0xA0, 0x01}; b.insert(b.end(), ten_ff_01.begin(), ten_ff_01.end()); return b; }()},
      {"empty repeated strings kept", encode_function_proto(function_with(empty_strings)),
       {0x5A, 0x04, 0x4A, 0x00, 0x4A, 0x00}},
      {"oneof dim_value 0", encode_function_proto(function_with_dim(zero_dim)),
       {0x62, 0x0A, 0x12, 0x08, 0x0A, 0x06, 0x12, 0x04, 0x0A, 0x02, 0x08, 0x00}},
      {"oneof empty dim_param", encode_function_proto(function_with_dim(empty_param)),
       {0x62, 0x0A, 0x12, 0x08, 0x0A, 0x06, 0x12, 0x04, 0x0A, 0x02, 0x12, 0x00}},
      {"float 0.0 omitted", encode_function_proto(function_with(float_attribute(0.0f))), {0x5A, 0x00}},
      {"float -0.0 kept", encode_function_proto(function_with(float_attribute(-0.0f))),
       {0x5A, 0x05, 0x15, 0x00, 0x00, 0x00, 0x80}},
      {"float NaN kept", encode_function_proto(function_with(float_attribute(std::numeric_limits<float>::quiet_NaN()))),
       {0x5A, 0x05, 0x15, 0x00, 0x00, 0xC0, 0x7F}},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(c.encoded, c.expected) << c.what;
    EXPECT_EQ(c.encoded.capacity(), c.encoded.size()) << c.what << ": allocated at its exact length";
  }
}

// A zero's sign is part of an attribute's value: dropping it would change
// what a fused model computes (1/x of a Constant) and would let the fusion
// merge two functions that differ in it.
TEST(FusedEncodingLayout, NegativeZeroSurvivesAndKeepsFunctionsApart) {
  ModelProto model;
  model.functions.push_back(function_with(float_attribute(-0.0f)));
  auto decoded = decode_model_proto(encode_fused_model(model));
  ASSERT_TRUE(decoded) << decoded.error().display();
  float f = decoded->functions.at(0).attribute_proto.at(0).f;
  EXPECT_TRUE(f == 0.0f && std::signbit(f));

  EXPECT_FALSE(same_function(function_with(float_attribute(-0.0f)), function_with(float_attribute(0.0f))));
}

TEST(FunctionIdentity, EqualEncodingsAreOneFunctionAndAnyDifferenceKeepsTwo) {
  FunctionProto fn;
  fn.domain = "com.example";
  fn.name = "Scale";
  fn.input = {"a", ""};
  fn.node.emplace_back().op_type = "Mul";
  FunctionProto copy = fn;
  EXPECT_EQ(encode_function_proto(fn), encode_function_proto(copy));
  EXPECT_TRUE(same_function(fn, copy));

  FunctionProto documented = fn;
  documented.doc_string = "differs";
  FunctionProto overloaded = fn;
  overloaded.overload = "v2";
  FunctionProto fewer_inputs = fn;
  fewer_inputs.input.pop_back();  // a trailing empty name still counts
  EXPECT_TRUE(same_function_key(fn, documented));
  EXPECT_FALSE(same_function(fn, documented));
  EXPECT_FALSE(same_function_key(fn, overloaded));
  EXPECT_FALSE(same_function(fn, fewer_inputs));
}

std::string python() {
  const char* configured = std::getenv("DOVRA_TEST_PYTHON");
  return configured != nullptr ? configured : "python3";
}

Buf read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OnnxWrittenComponents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system((python() + " -c 'import onnx' 2>/dev/null").c_str()) != 0) return;
    std::string tmpl = (fs::temp_directory_path() / "dovra-fused-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    out_ = new fs::path(tmpl);
    fs::path script = dovra::testing::fixtures_dir() / "fused_models" /
                      "make_fused_components.py";
    generated_ = std::system((python() + " '" + script.string() + "' '" + out_->string() + "'").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (out_ != nullptr) fs::remove_all(*out_);
    delete out_;
    out_ = nullptr;
  }
  void SetUp() override {
    if (out_ == nullptr) GTEST_SKIP() << "the onnx package is not importable by " << python();
    ASSERT_TRUE(generated_) << "the component generator failed";
  }

  static ModelProto component(const std::string& file) {
    auto decoded = decode_model_proto(read_file(*out_ / file));
    EXPECT_TRUE(decoded) << file << ": " << decoded.error().display();
    return decoded ? std::move(decoded).value() : ModelProto{};
  }
  static Buf canonical(const std::string& file) { return read_file(*out_ / file); }

  static inline fs::path* out_ = nullptr;
  static inline bool generated_ = false;
};

// The onnx package writes repeated numbers unpacked and set defaults
// explicitly; re-encoded, the model must be protobuf's proto3 bytes.
TEST_F(OnnxWrittenComponents, EncodeToProtobufsProto3Bytes) {
  for (const char* name : {"a", "b"}) {
    ModelProto model = component(std::string(name) + ".onnx");
    Buf expected = canonical(std::string(name) + ".p3.pb");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(encode_fused_model(model), expected) << name;
    for (size_t i = 0; i < model.functions.size(); ++i)
      EXPECT_EQ(encode_function_proto(model.functions[i]),
                canonical(std::string(name) + ".fn" + std::to_string(i) + ".p3.pb"))
          << name << " function " << i;
    ModelProto again = component(std::string(name) + ".p3.pb");
    EXPECT_EQ(encode_fused_model(again), expected) << name << ": canonical bytes are a fixed point";
  }
}

TEST_F(OnnxWrittenComponents, FieldsOutsideTheSchemaDoNotReachTheFusedModel) {
  EXPECT_EQ(encode_fused_model(component("a_unknown.onnx")), canonical("a.p3.pb"));
}

// Both components bring Scale unchanged and Variant with another doc_string,
// listed in different orders.
TEST_F(OnnxWrittenComponents, SharedFunctionsAreRecognisedAcrossComponents) {
  ModelProto a = component("a.onnx");
  ModelProto b = component("b.onnx");
  ASSERT_EQ(a.functions.size(), 2u);
  ASSERT_EQ(b.functions.size(), 2u);
  const FunctionProto& scale_a = a.functions[0];
  const FunctionProto& variant_a = a.functions[1];
  const FunctionProto& variant_b = b.functions[0];
  const FunctionProto& scale_b = b.functions[1];
  EXPECT_TRUE(same_function_key(scale_a, scale_b));
  EXPECT_TRUE(same_function(scale_a, scale_b));
  EXPECT_TRUE(same_function_key(variant_a, variant_b));
  EXPECT_FALSE(same_function(variant_a, variant_b));
}

}  // namespace
}  // namespace dovra::loader
