#include "dovra-memory/value_sizes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace dovra::memory {
namespace {

using DT = ir::DataType;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

template <class R>
std::string error_text(const R& r) {
  return r.is_err() ? r.error().display() : "<ok>";
}

TEST(ValueSizes, ElementCounts) {
  const std::vector<uint64_t> empty, zero{4, 0, 5}, big{1ull << 32, 1ull << 32};
  EXPECT_EQ(value_element_count_checked(empty, ir::ValueId(1)).value(), 1u);
  EXPECT_EQ(value_element_count_checked(zero, ir::ValueId(1)).value(), 0u);
  // Each helper names what overflowed in its own words.
  EXPECT_EQ(error_text(value_element_count_checked(big, ir::ValueId(3))),
            "shape element count overflows usize for value value#3 (dims [4294967296, 4294967296])");
  EXPECT_EQ(error_text(scan_input_element_count_checked(big, 2)),
            "shape element count overflows usize for value Scan input 2 (dims [4294967296, 4294967296])");
  EXPECT_EQ(error_text(scan_output_element_count_checked(big, 0)),
            "shape element count overflows usize for value Scan output 0 element (dims "
            "[4294967296, 4294967296])");
  EXPECT_EQ(value_element_count_checked(big, ir::ValueId(3)).error().debug(),
            "ShapeOverflow { value: \"value#3\", dims: [4294967296, 4294967296] }");
}

TEST(ValueSizes, BytesPerElementType) {
  struct Case { DT dtype; uint64_t count; std::optional<uint64_t> bytes; };
  const Case cases[] = {
      {DT::Uint4, 11, 6},   {DT::Int2, 5, 2},        {DT::Float4E2M1, 1, 1}, {DT::Uint2, 8, 2},
      {DT::String, 1000, 0}, {DT::Bool, 3, 3},       {DT::Float8E8M0, 3, 3}, {DT::BFloat16, 3, 6},
      {DT::Uint32, 3, 12},  {DT::Complex64, 3, 24},  {DT::Complex128, 3, 48}, {DT::Float32, 0, 0},
      {DT::Int4, kMax, kMax / 2 + 1},                 {DT::Undefined, 0, std::nullopt},
      {DT::Float64, kMax / 8 + 1, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(element_bytes(c.dtype, c.count), c.bytes) << ir::data_type_name(c.dtype) << " " << c.count;
}

TEST(ValueSizes, ByteHelpersLabelTheirFailures) {
  const std::vector<uint64_t> dims{2, 3};
  EXPECT_EQ(value_storage_bytes_checked(DT::Float16, 6, ir::ValueId(1), dims).value(), 12u);
  // Undefined fails exactly as an overflow does.
  EXPECT_EQ(error_text(value_storage_bytes_checked(DT::Undefined, 6, ir::ValueId(4), dims)),
            "shape element count overflows usize for value value#4 (dims [2, 3])");
  EXPECT_EQ(error_text(value_storage_bytes_checked(DT::Int64, kMax, ir::ValueId(4), dims)),
            "shape element count overflows usize for value value#4 (dims [2, 3])");
  EXPECT_EQ(error_text(scan_input_storage_bytes_checked(DT::Undefined, 1, 1, dims)),
            "shape element count overflows usize for value Scan input 1 (dims [2, 3])");
  EXPECT_EQ(error_text(scan_output_storage_bytes_checked(DT::Undefined, 1, 5, {})),
            "shape element count overflows usize for value Scan output 5 element (dims [])");
}

TEST(ValueSizes, NamedBytesUseTheGraphsName) {
  ir::Graph g;
  ir::ValueId named = g.add_value(DT::Float32, {});
  g.value_mut(named).name = "logits";
  ir::ValueId unnamed = g.add_value(DT::Float32, {});
  const std::vector<uint64_t> dims{1};
  EXPECT_EQ(value_storage_bytes_named(DT::Float32, 5, g, named, dims).value(), 20u);
  EXPECT_EQ(value_storage_bytes_named(DT::Undefined, 1, g, named, dims).error().value, "logits");
  EXPECT_EQ(value_storage_bytes_named(DT::Undefined, 1, g, unnamed, dims).error().value,
            "value#" + std::to_string(unnamed.value));
  EXPECT_EQ(value_storage_bytes_named(DT::Undefined, 1, g, ir::ValueId(7), dims).error().value,
            "value#7");  // not live in the graph
}

}  // namespace
}  // namespace dovra::memory
