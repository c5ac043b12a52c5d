#include "dovra-loader/tensor_payload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "onnx-std/decode.hpp"
#include "onnx-std/encode.hpp"

namespace dovra::loader {
namespace {

using ir::DataType;
using onnx_std::TensorProto;

std::vector<uint8_t> bytes_of(const ir::TensorData& t) { return t.data.to_vector(); }

TensorProto typed(int32_t data_type) {
  TensorProto t;
  t.name = "t";
  t.data_type = data_type;
  return t;
}

// Each typed field is laid out little-endian at the width of the element
// type, truncating wider field values.
TEST(TensorPayload, TypedFieldsBecomePackedLittleEndianBytes) {
  struct Case {
    const char* what;
    TensorProto proto;
    DataType dtype;
    std::vector<uint64_t> dims;
    std::vector<uint8_t> bytes;
  };
  auto with = [](int32_t code, auto fill) {
    TensorProto t = typed(code);
    fill(t);
    return t;
  };
  std::vector<Case> cases = {
      {"int8 truncates", with(3, [](auto& t) { t.int32_data = {-1, 300}; }), DataType::Int8, {2},
       {0xFF, 0x2C}},
      {"float16 low 16 bits", with(10, [](auto& t) { t.int32_data = {0x3C00}; }),
       DataType::Float16, {1}, {0x00, 0x3C}},
      {"bfloat16 low 16 bits", with(16, [](auto& t) { t.int32_data = {0x13F80}; }),
       DataType::BFloat16, {}, {0x80, 0x3F}},
      {"uint32 from uint64 field", with(12, [](auto& t) { t.uint64_data = {(1ull << 32) + 2}; }),
       DataType::Uint32, {1}, {2, 0, 0, 0}},
      {"uint64", with(13, [](auto& t) { t.uint64_data = {0x0102030405060708ull}; }),
       DataType::Uint64, {1}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"int32", with(6, [](auto& t) { t.int32_data = {-2}; }), DataType::Int32, {1},
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {"int64", with(7, [](auto& t) { t.int64_data = {-2}; }), DataType::Int64, {1},
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float", with(1, [](auto& t) { t.float_data = {1.0f}; }), DataType::Float32, {1},
       {0, 0, 0x80, 0x3F}},
      {"complex64 takes two floats", with(14, [](auto& t) { t.float_data = {1.0f, -2.0f}; }),
       DataType::Complex64, {1}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}},
      {"double", with(11, [](auto& t) { t.double_data = {1.0}; }), DataType::Float64, {1},
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"int4: each field element is one packed byte", with(22, [](auto& t) { t.int32_data = {0x21, 0x03}; }),
       DataType::Int4, {3}, {0x21, 0x03}},
      {"uint2: four per byte", with(25, [](auto& t) { t.int32_data = {0x1B, 0x02}; }),
       DataType::Uint2, {5}, {0x1B, 0x02}},
      {"bool", with(9, [](auto& t) { t.int32_data = {1, 0}; }), DataType::Bool, {2}, {1, 0}},
      {"no payload, no elements", typed(1), DataType::Float32, {0, 4}, {}},
  };
  for (auto& c : cases) {
    auto converted = tensor_data_from_proto(c.proto, c.dtype, c.dims);
    ASSERT_TRUE(converted) << c.what << ": " << converted.error().display();
    EXPECT_EQ(bytes_of(*converted), c.bytes) << c.what;
    EXPECT_EQ(converted->dtype, c.dtype) << c.what;
    EXPECT_EQ(converted->dims, c.dims) << c.what;
  }
}

TEST(TensorPayload, RawDataWinsOverTypedFieldsAndStaysShared) {
  TensorProto t = typed(1);
  t.float_data = {9.0f};
  float one = 1.0f;
  t.raw_data = support::Bytes::copy_of(&one, 4);
  auto converted = tensor_data_from_proto(t, DataType::Float32, {1});
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->data, t.raw_data);
  EXPECT_EQ(converted->data.data(), t.raw_data.data());  // the same buffer, not a copy
}

TEST(TensorPayload, RawDataOfADecodedModelIsAViewIntoTheModelBytes) {
  onnx_std::ModelProto model;
  auto& init = model.graph.emplace().initializer.emplace_back(typed(2));
  init.raw_data = support::Bytes::copy_of("abcdef");
  // The caller's buffer, borrowed as a model handed over in memory is.
  auto buffer = std::make_shared<std::vector<uint8_t>>(onnx_std::encode_model(model));
  support::Bytes encoded = support::Bytes::borrowed(buffer, buffer->data(), buffer->size());

  auto decoded = onnx_std::decode_model(encoded);
  ASSERT_TRUE(decoded);
  auto converted = tensor_data_from_proto(decoded->graph->initializer[0], DataType::Uint8, {6});
  ASSERT_TRUE(converted);
  const support::Bytes& data = converted->data;
  EXPECT_TRUE(data.is_borrowed());
  EXPECT_GE(data.data(), encoded.data());
  EXPECT_LE(data.data() + data.size(), encoded.data() + encoded.size());
  EXPECT_EQ(data.as_string_view(), "abcdef");
}

TEST(TensorPayload, StringsComeFromStringDataWithInvalidUtf8Replaced) {
  TensorProto t = typed(8);
  t.raw_data = support::Bytes::copy_of("ignored");
  t.string_data = {support::Bytes::copy_of("ok"), support::Bytes::copy_of("a\xff" "b")};
  auto converted = tensor_data_from_proto(t, DataType::String, {2});
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->strings, (std::vector<std::string>{"ok", "a\xEF\xBF\xBD" "b"}));
  EXPECT_TRUE(converted->data.empty());
}

TEST(TensorPayload, NameIsKeptOnlyWhenGiven) {
  TensorProto named = typed(2), unnamed = typed(2);
  unnamed.name.clear();
  named.int32_data = unnamed.int32_data = {7};
  EXPECT_EQ(tensor_data_from_proto(named, DataType::Uint8, {1})->name, "t");
  EXPECT_EQ(tensor_data_from_proto(unnamed, DataType::Uint8, {1})->name, std::nullopt);
}

// A payload must be exactly as large as its dims and type say: kernels index
// it by the dims.
TEST(TensorPayload, PayloadOfTheWrongSizeIsRefusedNamingTheTensor) {
  struct Case {
    const char* what;
    TensorProto proto;
    DataType dtype;
    std::vector<uint64_t> dims;
    std::string message;
  };
  auto raw = [](int32_t code, const char* bytes) {
    TensorProto t = typed(code);
    t.raw_data = support::Bytes::copy_of(bytes);
    return t;
  };
  auto floats = [](std::vector<float> v) {
    TensorProto t = typed(1);
    t.float_data = std::move(v);
    return t;
  };
  auto strings = [](int n) {
    TensorProto t = typed(8);
    for (int i = 0; i < n; ++i) t.string_data.push_back(support::Bytes::copy_of("s"));
    return t;
  };
  TensorProto external = typed(1);
  external.data_location = TensorProto::EXTERNAL;
  TensorProto unnamed = raw(2, "abc");
  unnamed.name.clear();
  std::vector<Case> cases = {
      {"raw too short", raw(1, "abc"), DataType::Float32, {1},
       "graph construction failed: tensor t payload holds 3 bytes, but shape [1] and dtype "
       "Float32 need 4 bytes"},
      {"raw too long", raw(2, "abc"), DataType::Uint8, {2},
       "graph construction failed: tensor t payload holds 3 bytes, but shape [2] and dtype Uint8 "
       "need 2 bytes"},
      {"typed too short", floats({1, 2}), DataType::Float32, {2, 2},
       "graph construction failed: tensor t payload holds 8 bytes, but shape [2, 2] and dtype "
       "Float32 need 16 bytes"},
      {"no payload at all", typed(7), DataType::Int64, {3},
       "graph construction failed: tensor t payload holds 0 bytes, but shape [3] and dtype Int64 "
       "need 24 bytes"},
      {"int4 unpacked", raw(22, "abc"), DataType::Int4, {3},
       "graph construction failed: tensor t payload holds 3 bytes, but shape [3] and dtype Int4 "
       "need 2 bytes"},
      {"too few strings", strings(1), DataType::String, {2},
       "graph construction failed: tensor t holds 1 strings, but shape [2] needs 2"},
      {"too many strings", strings(2), DataType::String, {},
       "graph construction failed: tensor t holds 2 strings, but shape [] needs 1"},
      {"dims overflow", raw(1, "abcd"), DataType::Float32, {1ull << 62},
       "graph construction failed: tensor t geometry overflows for shape [4611686018427387904] "
       "and dtype Float32"},
      {"external data where only initializers may have it", external, DataType::Float32, {2},
       "graph construction failed: tensor t keeps its data in an external file, which only "
       "initializers may do"},
      {"unnamed", unnamed, DataType::Uint8, {1},
       "graph construction failed: tensor <unnamed tensor> payload holds 3 bytes, but shape [1] "
       "and dtype Uint8 need 1 bytes"},
  };
  for (auto& c : cases) {
    auto refused = tensor_data_from_proto(c.proto, c.dtype, c.dims);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(std::holds_alternative<LoadError::GraphBuild>(refused.error().v)) << c.what;
    EXPECT_EQ(refused.error().display(), c.message) << c.what;
  }
}

TEST(TensorPayload, UndefinedElementTypeIsUnsupported) {
  TensorProto t = typed(0);
  t.raw_data = support::Bytes::copy_of("x");
  auto refused = tensor_data_from_proto(t, DataType::Undefined, {1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unsupported ONNX data_type 0 at tensor t");
}

}  // namespace
}  // namespace dovra::loader
