// The slot rule, status conversion and OrtError texts, over a recording table.
#include <gtest/gtest.h>

#include "fake_ort.hpp"
#include "talvo-ort/decode/tensor/dtype.hpp"
#include "talvo-ort/session/api.hpp"

namespace talvo::ort {
namespace {

using testing::FakeOrt;

TEST(OrtStatusConversion, CodeAndMessageThenRelease) {
  FakeOrt fake;
  auto r = ort_status_to_result(fake.status(6, "bad shape"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ORT error: bad shape (code: 6)");
  EXPECT_EQ(r.error().debug(), "Runtime { code: 6, message: \"bad shape\" }");
  EXPECT_EQ(fake.live_statuses, 0);
  EXPECT_EQ(ort_status_to_result(fake.status(6, nullptr)).error().display(),
            "ORT error: <no ORT error message> (code: 6)");
  EXPECT_TRUE(ort_status_to_result(nullptr));
}

TEST(OrtStatusConversion, MissingMessageMemberKeepsTheStatus) {
  FakeOrt fake;
  fake.clear(api::GetErrorMessage);
  OrtStatus* status = fake.status(6, "bad shape");
  auto r = ort_status_to_result(status);
  EXPECT_EQ(r.error().display(), "ORT API function unavailable: GetErrorMessage");
  EXPECT_EQ(fake.live_statuses, 1) << "the status is not released";
  delete reinterpret_cast<testing::FakeStatus*>(status);
}

TEST(OrtStatusConversion, InvalidUtf8MessageIsReplaced) {
  FakeOrt fake;
  EXPECT_EQ(ort_status_to_result(fake.status(1, "a\xff")).error().display(), "ORT error: a\uFFFD (code: 1)");
}

TEST(OrtErrorTexts, FixedFrames) {
  EXPECT_EQ(OrtError::null_pointer().display(), "Null pointer returned from ORT API");
  EXPECT_EQ(OrtError::invalid_argument("x").display(), "Invalid argument: x");
  EXPECT_EQ(OrtError::invalid_argument("x").debug(), "InvalidArgument(\"x\")");
  EXPECT_EQ(OrtError::api_unavailable("CreateEnv").debug(), "ApiUnavailable(\"CreateEnv\")");
  EXPECT_EQ(OrtError{OrtError::RuntimeLibrary{"load failed"}}.display(), "load failed");
  EXPECT_EQ(OrtError::session_creation("s").display(), "Session creation failed: s");
  EXPECT_EQ((OrtError{OrtError::Tokenizer{"t"}}).display(), "Tokenizer error: t");
  EXPECT_EQ((OrtError{OrtError::Io{{std::errc::no_such_file_or_directory, "Model file not found: m"}}}).display(),
            "IO error: Model file not found: m");
}

TEST(OrtApiTable, OverrideIsAskedEachTime) {
  FakeOrt fake;
  auto a = ort_api();
  auto b = ort_api();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, fake.table());
  EXPECT_EQ(*b, fake.table());
  auto missing = require(*a, api::CreateEnv);
  EXPECT_EQ(missing.error().display(), "ORT API function unavailable: CreateEnv");
}

TEST(ElementTypes, OrtNumbersAndNames) {
  EXPECT_EQ(*dtype_from_onnx(16), OrtDType::BFloat16);
  EXPECT_EQ(*dtype_from_onnx(19), OrtDType::Float8E5M2);
  for (int refused : {0, 8, 11, 14, 15, 18, 20, 21, 24, 25, 26, 27})
    EXPECT_EQ(dtype_from_onnx(refused).error().display(),
              "Invalid argument: unsupported ONNX tensor element data type: " + std::to_string(refused));
  EXPECT_EQ(dtype_onnx_type(OrtDType::Uint8), 2);
  EXPECT_EQ(dtype_onnx_type(OrtDType::Bool), 9);
  EXPECT_EQ(dtype_element_size(OrtDType::Int64), 8u);
  EXPECT_EQ(dtype_element_size(OrtDType::BFloat16), 2u);
  const char* names[] = {"Float32", "Float16", "BFloat16", "Float8E4M3", "Float8E5M2", "Int8",   "Int16",
                         "Int32",   "Int64",   "Uint8",    "Uint16",     "Uint32",     "Uint64", "Bool"};
  for (int i = 0; i < 14; ++i) {
    auto d = static_cast<OrtDType>(i);
    EXPECT_EQ(dtype_name(d), names[i]);
    EXPECT_EQ(*dtype_from_onnx(dtype_onnx_type(d)), d);
  }
}

}  // namespace
}  // namespace talvo::ort
