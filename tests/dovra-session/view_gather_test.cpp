// Strided views copied into dense storage: permuted dense blocks (the
// transpose engine's road), element runs with negative or padded strides,
// every element width, and output tensors written straight from a view.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/state/value_tables.hpp"
#include "dovra-session/view_geometry.hpp"

namespace dovra::session {
namespace {

// Element i of the view, read one at a time: the reference.
std::vector<std::byte> naive_gather(std::span<const std::byte> src, std::span<const uint64_t> dims,
                                    std::span<const int64_t> strides, uint64_t offset, uint64_t elem) {
  uint64_t count = 1;
  for (uint64_t d : dims) count *= d;
  std::vector<std::byte> out(count * elem);
  std::vector<uint64_t> index(dims.size(), 0);
  for (uint64_t n = 0; n < count; ++n) {
    int64_t pos = static_cast<int64_t>(offset);
    for (size_t a = 0; a < dims.size(); ++a) pos += static_cast<int64_t>(index[a]) * strides[a] * static_cast<int64_t>(elem);
    std::memcpy(out.data() + n * elem, src.data() + pos, elem);
    for (size_t a = dims.size(); a-- > 0;)
      if (++index[a] < dims[a]) break;
      else index[a] = 0;
  }
  return out;
}

TEST(ViewGather, MatchesElementByElementReads) {
  struct Case {
    const char* what;
    std::vector<uint64_t> dims;
    std::vector<int64_t> strides;
    uint64_t offset_elems;
  };
  // The source holds 4096 elements of every width below.
  const Case cases[] = {
      {"2-D transpose", {48, 64}, {1, 48}, 0},
      {"3-D rotation", {4, 8, 16}, {1, 64, 4}, 0},
      {"heads swap with unit axes", {1, 16, 1, 8, 8}, {512, 8, 7, 128, 1}, 0},
      {"transpose of a later block", {16, 32}, {1, 16}, 1024},
      {"every second column", {32, 64}, {128, 2}, 0},
      {"reversed columns", {16, 100}, {100, -1}, 99},
      {"reversed both with padding", {8, 30}, {-64, -2}, 64 * 7 + 60},
      {"broadcast rows", {5, 40}, {0, 1}, 3},
      {"single element", {1, 1}, {7, 3}, 11},
  };
  for (uint64_t elem : {1u, 2u, 4u, 8u, 16u}) {
    std::vector<std::byte> source(4096 * elem);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::byte>(i * 7 + i / 251);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << elem << "-byte elements");
      std::vector<std::byte> want = naive_gather(source, c.dims, c.strides, c.offset_elems * elem, elem);
      std::vector<std::byte> got(want.size(), std::byte{0xee});
      gather_strided_bytes(got, source, c.dims, c.strides, c.offset_elems * elem, elem);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ViewGather, PermutedBlockMustLieInsideTheSource) {
  // A [4, 4] transpose whose block would end one element past the source.
  std::vector<int32_t> source(16), out(16);
  std::vector<uint64_t> dims{4, 4};
  std::vector<int64_t> strides{1, 4};
  EXPECT_THROW(gather_strided_bytes(std::as_writable_bytes(std::span(out)), std::as_bytes(std::span(source)), dims,
                                    strides, 4, 4),
               support::InternalFault);
}

TEST(ViewGather, OutputTensorIsWrittenFromTheView) {
  testing::CountingProvider provider;
  ValueTables tables;
  ir::Graph graph;
  ir::ValueId src = graph.add_value(ir::DataType::Int32, {ir::Dim::fixed(3), ir::Dim::fixed(5)});
  ir::ValueId view = graph.add_value(ir::DataType::Int32, {ir::Dim::fixed(5), ir::Dim::fixed(3)});
  std::vector<uint64_t> dims{3, 5}, tdims{5, 3};
  ASSERT_TRUE(ensure_value_buffer(tables, provider, src, ir::DataType::Int32, dims));
  std::vector<int32_t> values(15);
  std::iota(values.begin(), values.end(), 0);
  std::memcpy(tables.buffers.at(src).data(), values.data(), 60);
  tables.views[view] = ValueView{src, tdims, {1, 5}, 0};

  auto t = materialize_value_tensor(tables, provider, graph, view, tdims, ir::DataType::Int32);
  ASSERT_TRUE(t);
  EXPECT_EQ(t.value().shape(), tdims);
  std::vector<int32_t> got(15);
  std::memcpy(got.data(), t.value().host_bytes().data(), 60);
  EXPECT_EQ(got, (std::vector<int32_t>{0, 5, 10, 1, 6, 11, 2, 7, 12, 3, 8, 13, 4, 9, 14}));

  auto whole = materialize_value_tensor(tables, provider, graph, src, dims, ir::DataType::Int32);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::memcmp(whole.value().host_bytes().data(), values.data(), 60), 0);

  // A view whose own shape does not fill the shape asked for is refused.
  std::vector<uint64_t> other{3, 3};
  EXPECT_FALSE(materialize_value_tensor(tables, provider, graph, view, other, ir::DataType::Int32));
}

}  // namespace
}  // namespace dovra::session
