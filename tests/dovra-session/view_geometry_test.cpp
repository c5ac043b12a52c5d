// View geometry: whether a view fits its backing allocation (with the dense
// rule for packed types), the strided gather into row-major bytes, and the
// small host reads that runtime shape resolution relies on.
#include "dovra-session/view_geometry.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "dovra-session/executor/state/value_tables.hpp"

namespace dovra::session {
namespace {

using ir::DataType;

struct FitCase {
  const char* what;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  uint64_t offset;
  DataType dtype;
  uint64_t backing;
  const char* error;  // nullptr: fits
};

TEST(ViewGeometry, FitsAllocation) {
  const FitCase cases[] = {
      {"dense floats exactly fill", {2, 3}, {3, 1}, 0, DataType::Float32, 24, nullptr},
      {"one float past the end", {2, 3}, {3, 1}, 4, DataType::Float32, 24,
       "invalid tensor view: view addresses bytes [4, 28) outside backing allocation [0, 24)"},
      {"transposed view reaches the same bytes", {3, 2}, {1, 3}, 0, DataType::Float32, 24, nullptr},
      {"negative stride before the start", {3}, {-1}, 4, DataType::Float32, 64,
       "invalid tensor view: view addresses bytes [-4, 8) outside backing allocation [0, 64)"},
      {"negative stride from the last element", {3}, {-1}, 8, DataType::Float32, 12, nullptr},
      {"a zero dim reaches nothing", {0, 5}, {5, 1}, 1000, DataType::Float32, 4, nullptr},
      {"rank mismatch", {2, 3}, {1}, 0, DataType::Float32, 1024,
       "invalid tensor view: rank mismatch: shape 2 dims, strides 1"},
      {"reach beyond 64 bits is still compared exactly", {3}, {INT64_MAX}, 0, DataType::Float64, 1024,
       "invalid tensor view: view addresses bytes [0, 147573952589676412920) outside backing allocation [0, 1024)"},
      {"address overflow", {UINT64_MAX, UINT64_MAX}, {INT64_MAX, INT64_MAX}, 0, DataType::Float64, 1024,
       "invalid tensor view: view address computation overflowed (shape [18446744073709551615, "
       "18446744073709551615], strides [9223372036854775807, 9223372036854775807], byte_offset 0, esize 8)"},
      // Packed types are dense: 5 Uint4 elements take 3 bytes after offset 7.
      {"packed view past the end", {5}, {99}, 7, DataType::Uint4, 9,
       "invalid tensor view: sub-byte view needs 10 bytes but backing allocation is 9"},
      {"packed view that fits", {5}, {1}, 7, DataType::Uint4, 10, nullptr},
      {"packed zero elements at the end", {0}, {1}, 9, DataType::Int4, 9, nullptr},
      {"a string view needs no bytes", {4}, {1}, 0, DataType::String, 0, nullptr},
      {"undefined has no size", {2}, {1}, 0, DataType::Undefined, 64,
       "shape element count overflows usize for value sub-byte tensor view (dims [2])"},
      {"packed count overflow", {UINT64_MAX, 4}, {1, 1}, 0, DataType::Uint2, 64,
       "shape element count overflows usize for value sub-byte tensor view (dims [18446744073709551615, 4])"},
      {"packed offset overflow", {2}, {1}, UINT64_MAX, DataType::Uint4, 64,
       "shape element count overflows usize for value sub-byte tensor view byte offset (dims [2])"},
  };
  for (const FitCase& c : cases) {
    auto r = check_view_fits_allocation(c.dims, c.strides, c.offset, c.dtype, c.backing);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().display(), c.error) << c.what;
    }
  }
}

struct GatherCase {
  const char* what;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  uint64_t offset;               // bytes
  std::vector<int32_t> expected; // source element i holds the value i
};

TEST(ViewGeometry, GathersRowMajor) {
  const GatherCase cases[] = {
      {"transposed [2, 3]", {2, 3}, {1, 2}, 0, {0, 2, 4, 1, 3, 5}},
      {"dense [4, 8] is one run", {4, 8}, {8, 1}, 0, [] { std::vector<int32_t> v(32); std::iota(v.begin(), v.end(), 0); return v; }()},
      {"rows 16 apart", {2, 3}, {16, 1}, 0, {0, 1, 2, 16, 17, 18}},
      {"offset and step", {3}, {2}, 8, {2, 4, 6}},
      {"reversed", {4}, {-1}, 12, {3, 2, 1, 0}},
      {"broadcast row", {2, 3}, {0, 1}, 4, {1, 2, 3, 1, 2, 3}},
      {"scalar", {}, {}, 20, {5}},
      {"inner axes merge, outer does not", {2, 2, 3}, {12, 3, 1}, 0, {0, 1, 2, 3, 4, 5, 12, 13, 14, 15, 16, 17}},
  };
  std::vector<int32_t> source(64);
  std::iota(source.begin(), source.end(), 0);
  for (const GatherCase& c : cases) {
    std::vector<int32_t> out(c.expected.size(), -1);
    gather_strided_bytes(std::as_writable_bytes(std::span(out)), std::as_bytes(std::span(source)), c.dims, c.strides,
                         c.offset, 4);
    EXPECT_EQ(out, c.expected) << c.what;
  }
  // A view with a zero dim copies nothing, whatever its strides say.
  std::vector<std::byte> empty;
  std::vector<uint64_t> zero{0, 4};
  std::vector<int64_t> wild{1000, 1000};
  gather_strided_bytes(empty, std::as_bytes(std::span(source)), zero, wild, 0, 4);
}

TEST(ViewGeometry, LargeGathersSplitOverThePool) {
  // From 256 KiB of output with two or more threads; runs fewer than the
  // threads are cut into parts of at least a cache line.
  struct SplitCase {
    uint64_t runs, run_bytes, threads;
    GatherSplit want;
  };
  const SplitCase splits[] = {
      {2, 131072, 2, {2, 1}},    {2, 131071, 2, {1, 1}},   {262143, 1, 8, {1, 1}},
      {1, 1 << 20, 8, {8, 8}},   {3, 1 << 20, 8, {8, 3}},  {1024, 1024, 1, {1, 1}},
      {1024, 1024, 8, {8, 1}},   {0, 1 << 20, 8, {1, 1}},  {1, UINT64_MAX, 8, {8, 8}},
  };
  for (const SplitCase& c : splits)
    EXPECT_EQ(plan_gather_split(c.runs, c.run_bytes, c.threads), c.want)
        << c.runs << " runs of " << c.run_bytes << " bytes, " << c.threads << " threads";
  struct Case {
    const char* what;
    std::vector<uint64_t> dims;
    std::vector<int64_t> strides;
    uint64_t offset;
  };
  // Source: a [256, 512] row-major int32 matrix plus slack.
  const Case cases[] = {
      {"transposed: one element per run", {512, 256}, {1, 512}, 0},
      {"rows of a wider matrix", {250, 300}, {512, 1}, 40},
      {"reversed rows", {256, 512}, {-512, 1}, 4 * 512 * 255},
      {"one long run cut into parts", {1, 131000}, {131072, 1}, 4 * 100},
      {"two long reversed runs", {2, 60000}, {-65536, 1}, 4 * 65536},
      {"three runs of a padded matrix", {3, 40000}, {40960, 1}, 4 * 7},
  };
  std::vector<int32_t> source(256 * 512 + 64);
  std::iota(source.begin(), source.end(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> want;
    for (uint64_t i = 0; i < c.dims[0]; ++i)
      for (uint64_t j = 0; j < c.dims[1]; ++j)
        want.push_back(source[static_cast<size_t>(static_cast<int64_t>(c.offset / 4) + static_cast<int64_t>(i) * c.strides[0] +
                                                  static_cast<int64_t>(j) * c.strides[1])]);
    std::vector<int32_t> out(want.size(), -1);
    gather_strided_bytes(std::as_writable_bytes(std::span(out)), std::as_bytes(std::span(source)), c.dims, c.strides,
                         c.offset, 4);
    EXPECT_EQ(out, want);
  }
}

TEST(ViewGeometry, GatherRefusesToReadOutsideTheSource) {
  std::vector<int32_t> source(4), out(4);
  std::vector<uint64_t> dims{4};
  std::vector<int64_t> strides{2};
  EXPECT_THROW(gather_strided_bytes(std::as_writable_bytes(std::span(out)), std::as_bytes(std::span(source)), dims,
                                    strides, 0, 4),
               support::InternalFault);
}

TEST(ViewGeometry, ElementSizes) {
  const std::pair<DataType, std::optional<uint64_t>> cases[] = {
      {DataType::Undefined, std::nullopt}, {DataType::String, std::nullopt}, {DataType::Uint4, std::nullopt},
      {DataType::Int4, std::nullopt},      {DataType::Float4E2M1, std::nullopt}, {DataType::Uint2, std::nullopt},
      {DataType::Int2, std::nullopt},      {DataType::Complex128, 16},        {DataType::Complex64, 8},
      {DataType::Uint64, 8},               {DataType::Float64, 8},            {DataType::Uint32, 4},
      {DataType::Float16, 2},              {DataType::BFloat16, 2},           {DataType::Bool, 1},
      {DataType::Float8E8M0, 1},           {DataType::Float8E5M2FNUZ, 1},
  };
  for (const auto& [t, size] : cases) EXPECT_EQ(view_element_size(t), size) << ir::data_type_name(t);
}

TEST(ViewGeometry, HostValues) {
  auto bytes_of = [](auto... v) {
    std::vector<uint8_t> out;
    (([&] {
       const auto* p = reinterpret_cast<const uint8_t*>(&v);
       out.insert(out.end(), p, p + sizeof(v));
     })(),
     ...);
    return out;
  };
  EXPECT_EQ(host_int_values(std::vector<uint8_t>{0, 2, 1}, DataType::Bool), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(host_int_values(bytes_of(int32_t{-3}, int32_t{7}), DataType::Int32), (std::vector<int64_t>{-3, 7}));
  EXPECT_EQ(host_int_values(bytes_of(int64_t{-1}), DataType::Int64), (std::vector<int64_t>{-1}));
  EXPECT_EQ(host_int_values(std::vector<uint8_t>(6), DataType::Int32), std::nullopt);
  EXPECT_EQ(host_int_values(std::vector<uint8_t>(4), DataType::Float32), std::nullopt);
  EXPECT_EQ(host_float_values(bytes_of(0.5f, -2.0f), DataType::Float32), (std::vector<double>{0.5, -2.0}));
  EXPECT_EQ(host_float_values(bytes_of(0.25), DataType::Float64), (std::vector<double>{0.25}));
  EXPECT_EQ(host_float_values(std::vector<uint8_t>(6), DataType::Float32), std::nullopt);
  EXPECT_EQ(host_float_values(std::vector<uint8_t>(8), DataType::Int64), std::nullopt);
  // An empty tensor's bytes may have no address at all.
  EXPECT_EQ(host_int_values(std::span<const uint8_t>(), DataType::Int64), std::vector<int64_t>{});
  EXPECT_EQ(host_float_values(std::span<const uint8_t>(), DataType::Float64), std::vector<double>{});
}

TEST(ViewGeometry, ValueLabels) {
  ir::Graph g;
  ir::ValueId unnamed;
  for (int i = 0; i < 18; ++i) unnamed = g.add_value(DataType::Float32, {});
  ir::ValueId named = g.add_value(DataType::Float32, {});
  g.value_mut(named).name = "logits";
  EXPECT_EQ(value_label(g, unnamed), "value#17");
  EXPECT_EQ(value_label(g, named), "logits");
}

}  // namespace
}  // namespace dovra::session
