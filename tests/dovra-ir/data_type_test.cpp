#include "dovra-ir/data_type.hpp"

#include <gtest/gtest.h>

#include "testing/fault.hpp"

#include <array>
#include <limits>
#include <vector>

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ir {
namespace {

using support::InternalFault;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t p2(int n) { return uint64_t{1} << n; }

using dovra::testing::fault_message;

TEST(DataType, CodesAndNamesFollowOnnxNumbering) {
  struct Case { int code; const char* name; };
  const Case cases[] = {{0, "Undefined"}, {1, "Float32"},  {8, "String"},        {10, "Float16"},
                        {16, "BFloat16"}, {17, "Float8E4M3FN"}, {20, "Float8E5M2FNUZ"},
                        {23, "Float4E2M1"}, {24, "Float8E8M0"}, {26, "Int2"}};
  for (const Case& c : cases) {
    auto t = data_type_from_code(c.code);
    ASSERT_TRUE(t) << c.code;
    EXPECT_EQ(data_type_code(*t), c.code);
    EXPECT_EQ(data_type_name(*t), c.name);
    EXPECT_EQ(support::debug_string(*t), c.name);
  }
  for (int64_t bad : {int64_t{-1}, int64_t{27}, int64_t{256}}) EXPECT_FALSE(data_type_from_code(bad)) << bad;
}

TEST(DataType, StorageBytesPerType) {
  struct Case { DataType t; uint64_t n; uint64_t bytes; };
  const Case cases[] = {
      {DataType::Float32, 3, 12},    {DataType::Uint8, 7, 7},        {DataType::Bool, 2, 2},
      {DataType::Float16, 3, 6},     {DataType::BFloat16, 1, 2},     {DataType::Int64, 2, 16},
      {DataType::Complex64, 1, 8},   {DataType::Complex128, 2, 32},  {DataType::Float8E8M0, 5, 5},
      // Packed sub-byte types round up to whole bytes.
      {DataType::Int4, 3, 2},        {DataType::Uint4, 4, 2},        {DataType::Float4E2M1, 1, 1},
      {DataType::Uint2, 5, 2},       {DataType::Int2, 4, 1},         {DataType::Int2, 1, 1},
      {DataType::Uint4, kMax, p2(63)}, {DataType::Uint2, kMax, p2(62)},
      // String payloads are not data bytes.
      {DataType::String, 0, 0},      {DataType::String, kMax, 0},
      {DataType::Uint8, kMax, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(storage_bytes(c.t, c.n), c.bytes) << data_type_name(c.t) << " x " << c.n;
  for (int code = 1; code <= kMaxDataTypeCode; ++code)
    EXPECT_EQ(storage_bytes(*data_type_from_code(code), 0), 0u) << code;
}

TEST(DataType, StorageBytesFaultsOnOverflowAndUndefined) {
  const std::pair<DataType, uint64_t> cases[] = {
      {DataType::Undefined, 0}, {DataType::Undefined, 1}, {DataType::Float32, p2(62)},
      {DataType::Float16, p2(63)}, {DataType::Float64, p2(61)}, {DataType::Complex128, p2(60)}};
  for (auto [t, n] : cases)
    EXPECT_EQ(fault_message([&] { (void)storage_bytes(t, n); }), "storage_bytes overflow")
        << data_type_name(t) << " x " << n;
}

TEST(DataType, CheckedStorageBytesAtTheOverflowEdge) {
  struct Case { DataType t; std::vector<uint64_t> dims; std::optional<uint64_t> bytes; };
  const Case cases[] = {
      {DataType::Float32, {p2(62)}, std::nullopt},
      {DataType::Float32, {p2(62) - 1}, kMax - 3},
      {DataType::Float16, {p2(63) - 1}, kMax - 1},
      {DataType::Float16, {p2(63)}, std::nullopt},
      {DataType::Int64, {p2(61)}, std::nullopt},
      {DataType::Complex128, {p2(60)}, std::nullopt},
      {DataType::Complex128, {p2(60) - 1}, kMax - 15},
      {DataType::Uint8, {kMax}, kMax},
      {DataType::Int4, {kMax}, p2(63)},
      {DataType::Float32, {2, 3}, 24},
      {DataType::Float32, {}, 4},
      {DataType::Float64, {0, kMax}, 0},
      {DataType::Float32, {p2(32), p2(32)}, std::nullopt},  // the count itself overflows
      {DataType::String, {5, 7}, 0},
      {DataType::Undefined, {}, std::nullopt},
      {DataType::Undefined, {0}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checked_storage_bytes(c.t, c.dims), c.bytes)
        << data_type_name(c.t) << " " << support::debug_string(c.dims);
}

TEST(DataType, ElementCounts) {
  struct Case { std::vector<uint64_t> dims; std::optional<uint64_t> count; };
  const Case cases[] = {
      {{}, 1},
      {{7}, 7},
      {{2, 3, 4}, 24},
      {{p2(32), p2(32)}, std::nullopt},
      {{p2(32), p2(32) - 1}, kMax - p2(32) + 1},
      // Overflow is judged on the running product only.
      {{0, p2(63), 4}, 0},
      {{p2(63), 4, 0}, std::nullopt},
      {{kMax, 1}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(support::debug_string(c.dims));
    EXPECT_EQ(checked_element_count(c.dims), c.count);
    if (c.count) {
      EXPECT_EQ(element_count(c.dims), *c.count);
    } else {
      EXPECT_EQ(fault_message([&] { (void)element_count(c.dims); }), "tensor element count overflow");
    }
  }
}

TEST(DataType, ScalarDecodersAreLittleEndian) {
  const std::array<uint8_t, 8> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  std::span<const uint8_t> four(b.data(), 4), eight(b.data(), 8);
  EXPECT_EQ(tensor_bytes_as_u32(four), 0x04030201u);
  EXPECT_EQ(tensor_bytes_as_u64(eight), 0x0807060504030201ull);
  const std::array<uint8_t, 4> one_f32 = {0x00, 0x00, 0x80, 0x3f};
  EXPECT_EQ(tensor_bytes_as_f32(one_f32), 1.0f);
  const std::array<uint8_t, 8> minus_two_f64 = {0, 0, 0, 0, 0, 0, 0x00, 0xc0};
  EXPECT_EQ(tensor_bytes_as_f64(minus_two_f64), -2.0);
}

TEST(DataType, ScalarDecodersRefuseWrongLengths) {
  const std::array<uint8_t, 9> b{};
  std::span<const uint8_t> all(b);
  EXPECT_THROW((void)tensor_bytes_as_u32(all.first(3)), InternalFault);
  EXPECT_THROW((void)tensor_bytes_as_u32(all.first(8)), InternalFault);
  EXPECT_THROW((void)tensor_bytes_as_f32(all.first(0)), InternalFault);
  EXPECT_THROW((void)tensor_bytes_as_u64(all.first(4)), InternalFault);
  EXPECT_THROW((void)tensor_bytes_as_f64(all.first(9)), InternalFault);
  EXPECT_EQ(fault_message([&] { (void)tensor_bytes_as_u32(all.first(3)); }),
            "scalar length mismatch: expected 4 bytes, got 3");
}

}  // namespace
}  // namespace dovra::ir
