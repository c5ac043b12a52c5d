// The checked strided reads: the address check over zero, negative and
// overflowing strides and offsets at the storage's end, the count limits,
// and reads of transposed, broadcast, reversed, scalar and empty views, each
// refused before any byte is read when its view reaches past its storage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/strided/strided_reads.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;

struct AddressCase {
  const char* what;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  uint64_t byte_offset, esize, backing;
  const char* error;  // "" for success
};

TEST(StridedReads, CheckViewAddresses) {
  const uint64_t big = uint64_t{1} << 62;
  const AddressCase cases[] = {
      {"dense fits exactly", {2, 3}, {3, 1}, 4, 4, 28, ""},
      {"one byte short", {2, 3}, {3, 1}, 4, 4, 27,
       "invalid tensor view: view addresses bytes [4, 28) outside backing allocation [0, 27)"},
      {"negative stride before the buffer", {2, 3}, {-3, 1}, 0, 4, 24,
       "invalid tensor view: view addresses bytes [-12, 12) outside backing allocation [0, 24)"},
      {"negative stride from the last row", {2, 3}, {-3, 1}, 12, 4, 24, ""},
      {"zero stride repeats one element", {4, 5}, {0, 0}, 0, 4, 4, ""},
      {"empty view at any offset", {2, 0}, {1, 1}, 1000, 4, 0, ""},
      {"rank 0 at the last element", {}, {}, 12, 4, 16, ""},
      {"rank 0 offset at the end", {}, {}, 16, 4, 16,
       "invalid tensor view: view addresses bytes [16, 20) outside backing allocation [0, 16)"},
      {"offset at the end of a row", {3}, {1}, 8, 4, 16,
       "invalid tensor view: view addresses bytes [8, 20) outside backing allocation [0, 16)"},
      {"reach beyond 64 bits", {uint64_t{1} << 62, 2}, {8, 1}, 0, 4, 1024,
       "invalid tensor view: view addresses bytes [0, 147573952589676412904) outside backing allocation [0, 1024)"},
      {"rank mismatch", {2, 3}, {1}, 0, 4, 100, "invalid tensor view: rank mismatch: shape 2 dims, strides 1"},
      {"overflowing stride", {big, 4}, {INT64_MAX, 1}, 0, 8, 100,
       "invalid tensor view: view address computation overflowed (shape [4611686018427387904, 4], strides "
       "[9223372036854775807, 1], byte_offset 0, esize 8)"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_view_addresses(c.dims, c.strides, c.byte_offset, c.esize, c.backing);
    EXPECT_EQ(r.is_ok() ? std::string() : r.error().display(), c.error);
  }
}

TEST(StridedReads, CountsAndTypeChecks) {
  struct CountCase {
    std::vector<uint64_t> dims;
    uint64_t esize;
    const char* error;
  };
  const uint64_t two32 = uint64_t{1} << 32;
  const CountCase cases[] = {
      {{}, 4, ""},
      {{two32, two32}, 4, "kernel execution failed: Op: t element count overflow for shape [4294967296, 4294967296]"},
      {{uint64_t{1} << 61}, 4, "kernel execution failed: Op: t byte count overflow or exceeds isize::MAX for shape [2305843009213693952]"},
      {{uint64_t{1} << 60}, 8, "kernel execution failed: Op: t byte count overflow or exceeds isize::MAX for shape [1152921504606846976]"},
      {{uint64_t{1} << 59}, 8, ""},
  };
  for (const CountCase& c : cases) {
    auto r = strided_element_count("Op", c.dims, c.esize, "t");
    EXPECT_EQ(r.is_ok() ? std::string() : r.error().display(), c.error);
  }
  EXPECT_EQ(strided_record_count("Op", std::vector<uint64_t>{two32, two32}, "selected record count").error().display(),
            "kernel execution failed: Op: selected record count overflow for shape [4294967296, 4294967296]");
  EXPECT_EQ(require_rank4("Op", "cache", std::vector<uint64_t>{1, 2}).error().display(),
            "kernel execution failed: Op: cache must be rank 4, got shape [1, 2]");
  EXPECT_EQ(require_index_dtype("Op", "idx", DT::Float32).error().display(),
            "kernel execution failed: Op: idx must have dtype Int32 or Int64, got Float32");
}

template <class E>
ep::TensorView view_over(DT dtype, const std::vector<E>& storage, std::vector<uint64_t> dims,
                         std::vector<int64_t> strides, uint64_t byte_offset = 0) {
  static std::vector<std::vector<uint64_t>> keep_dims;
  static std::vector<std::vector<int64_t>> keep_strides;
  keep_dims.push_back(std::move(dims));
  keep_strides.push_back(std::move(strides));
  return ep::TensorView::over(dtype, keep_dims.back(), keep_strides.back(), storage.data(),
                              storage.size() * sizeof(E), byte_offset);
}

TEST(StridedReads, ReadsInLogicalOrder) {
  const std::vector<float> s{0, 1, 2, 3, 4, 5};
  struct ReadCase {
    const char* what;
    ep::TensorView view;
    std::vector<float> want;
  };
  const ReadCase cases[] = {
      {"transposed", view_over(DT::Float32, s, {3, 2}, {1, 3}), {0, 3, 1, 4, 2, 5}},
      {"broadcast rows", view_over(DT::Float32, s, {2, 3}, {0, 1}), {0, 1, 2, 0, 1, 2}},
      {"reversed rows", view_over(DT::Float32, s, {2, 3}, {-3, 1}, 12), {3, 4, 5, 0, 1, 2}},
      {"rank 0", view_over(DT::Float32, s, {}, {}, 8), {2}},
      {"empty", view_over(DT::Float32, s, {0, 3}, {3, 1}), {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_strided_f32("Op", c.view, "x");
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    EXPECT_EQ(r.value(), c.want);
  }
  const std::vector<int32_t> idx{5, -1, -7};
  auto i = read_strided_index_i64("Op", view_over(DT::Int32, idx, {3}, {1}), "indices");
  ASSERT_TRUE(i.is_ok());
  EXPECT_EQ(i.value(), (std::vector<int64_t>{5, -1, -7}));
  const std::vector<uint16_t> half(4);
  EXPECT_EQ(read_strided_f32("Op", view_over(DT::Float16, half, {uint64_t{1} << 62}, {1}), "x").error().display(),
            "kernel execution failed: Op: x must have dtype Float32, got Float16");
}

// Views whose geometry reaches past their storage are refused before any
// element is read (AddressSanitizer would report the read otherwise).
TEST(StridedReads, ViewsReachingPastTheirStorageAreRefused) {
  const std::vector<float> s(6, 1.0f);
  const ep::TensorView views[] = {
      view_over(DT::Float32, s, {3, 3}, {3, 1}),       // one row too many
      view_over(DT::Float32, s, {2, 3}, {3, 1}, 4),    // shifted by one element
      view_over(DT::Float32, s, {2, 3}, {-3, 1}),      // starts a row before the buffer
      view_over(DT::Float32, s, {2, 2}, {1, 6}),       // column stride past the end
  };
  for (const ep::TensorView& v : views) {
    auto r = read_strided_f32("Op", v, "x");
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display().rfind("invalid tensor view: view addresses bytes", 0), 0u) << r.error().display();
  }
  const std::vector<int64_t> idx(2);
  EXPECT_TRUE(read_strided_index_i64("Op", view_over(DT::Int64, idx, {3}, {1}), "indices").is_err());
}

TEST(StridedReads, IndexIncrementVisitsRowMajor) {
  const std::vector<uint64_t> dims{2, 3};
  std::vector<uint64_t> index{0, 0};
  std::vector<std::vector<uint64_t>> seen;
  while (strided_index_increment(dims, index)) seen.push_back(index);
  EXPECT_EQ(seen, (std::vector<std::vector<uint64_t>>{{0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(index, (std::vector<uint64_t>{0, 0}));
  std::vector<uint64_t> none;
  EXPECT_FALSE(strided_index_increment(std::vector<uint64_t>{}, none));
}

}  // namespace
}  // namespace dovra::ep_cpu
