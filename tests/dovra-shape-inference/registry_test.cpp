#include "dovra-shape-inference/registry.hpp"

#include <gtest/gtest.h>

namespace dovra::shape_inference {
namespace {

Result<void, InferError> handler_a(InferContext&) { return support::ok; }
Result<void, InferError> handler_b(InferContext&) { return support::ok; }
Result<void, InferError> handler_c(InferContext&) { return support::ok; }

TEST(RegistryTest, LookupTakesGreatestSinceVersionNotAboveOpset) {
  ShapeInferenceRegistry r;
  r.register_handler("", "Op", 13, handler_c);
  r.register_handler("", "Op", 1, handler_a);
  r.register_handler("", "Op", 11, handler_b);
  EXPECT_EQ(r.since_versions("", "Op"), (std::vector<uint64_t>{1, 11, 13}));
  struct Case {
    uint64_t opset;
    ShapeHandler expected;
  };
  for (const Case& k : {Case{0, nullptr}, Case{1, handler_a}, Case{10, handler_a}, Case{11, handler_b},
                        Case{12, handler_b}, Case{13, handler_c}, Case{UINT64_MAX, handler_c}})
    EXPECT_EQ(r.lookup("", "Op", k.opset), k.expected) << k.opset;
  EXPECT_EQ(r.lookup("", "Other", 13), nullptr);
}

TEST(RegistryTest, OnlyExactAiOnnxFoldsIntoDefaultDomain) {
  ShapeInferenceRegistry r;
  r.register_handler("ai.onnx", "Relu", 1, handler_a);
  r.register_handler("com.microsoft", "Gelu", 1, handler_b);
  EXPECT_EQ(r.lookup("", "Relu", 13), handler_a);
  EXPECT_EQ(r.lookup("ai.onnx", "Relu", 13), handler_a);
  for (const char* other : {"AI.ONNX", "ai.onnx ", "ai.onnx.ml", "com.microsoft"})
    EXPECT_EQ(r.lookup(other, "Relu", 13), nullptr) << other;
  EXPECT_EQ(r.lookup("com.microsoft", "Gelu", 1), handler_b);
  EXPECT_EQ(r.lookup("", "Gelu", 1), nullptr);
  EXPECT_EQ(r.lookup("com.microsoft", "gelu", 1), nullptr);
}

TEST(RegistryTest, LaterRegistrationOfSameVersionWins) {
  ShapeInferenceRegistry r;
  r.register_handler("", "Op", 7, handler_a);
  r.register_handler("ai.onnx", "Op", 7, handler_b);
  EXPECT_EQ(r.row_count(), 1u);
  EXPECT_EQ(r.lookup("", "Op", 7), handler_b);
}

// The order record keeps every call as made (replacements too), with the
// domain as stored, while the lookup lists stay sorted by since-version.
TEST(RegistryTest, RegistrationOrderRecordsEveryCallInArrivalOrder) {
  using Key = ShapeInferenceRegistry::RegistrationKey;
  ShapeInferenceRegistry r;
  EXPECT_TRUE(r.registration_order().empty());
  r.register_handler("", "Op", 13, handler_c);
  r.register_handler("ai.onnx", "Op", 1, handler_a);
  r.register_handler("com.microsoft", "Gelu", 1, handler_b);
  r.register_handler("", "Op", 13, handler_b);
  const std::vector<Key> want = {{"", "Op", 13}, {"", "Op", 1}, {"com.microsoft", "Gelu", 1}, {"", "Op", 13}};
  EXPECT_EQ(r.registration_order(), want);
  EXPECT_EQ(r.row_count(), 3u);
  EXPECT_EQ(r.since_versions("", "Op"), (std::vector<uint64_t>{1, 13}));
}

}  // namespace
}  // namespace dovra::shape_inference
