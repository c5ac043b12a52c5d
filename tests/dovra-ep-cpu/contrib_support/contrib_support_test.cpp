// The contrib kernels' support routines: fallible allocations (an impossible
// request is an error with its label, never an abort), the error builders'
// texts in both forms, and the weight transpose with its shared-copy form.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dovra-ep-cpu/kernels/contrib_support/contrib_support.hpp"
#include "dovra-ep-cpu/kernels/gemm/weight_transpose.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr uint64_t kImpossible = std::numeric_limits<uint64_t>::max() / 2;

TEST(ContribSupport, FallibleAllocationsFillOrFailWithTheirLabel) {
  EXPECT_EQ(sparse_kv_alloc_validity(3).value(), std::vector<uint8_t>(3, 0));
  EXPECT_EQ(sparse_attention_alloc_filled(2, -2.5f, "scores").value(), std::vector<float>(2, -2.5f));
  EXPECT_EQ(sparse_attention_alloc_bytes(4, "mask").value(), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(sparse_attention_alloc_i32_neg1(3, "slots").value(), std::vector<int32_t>(3, -1));
  EXPECT_TRUE(sparse_attention_alloc_u64(0, "offsets").value().empty());
  const std::string want = "kernel execution failed: SparseKvGather: failed to allocate {} elements for {}";
  auto u64 = sparse_attention_alloc_u64(kImpossible, "offsets");
  ASSERT_FALSE(u64.is_ok());
  EXPECT_EQ(u64.error().display(), fmt::format(fmt::runtime(want), kImpossible, "offsets"));
  auto validity = sparse_kv_alloc_validity(std::numeric_limits<uint64_t>::max());
  ASSERT_FALSE(validity.is_ok());
  EXPECT_EQ(validity.error().display(),
            fmt::format(fmt::runtime(want), std::numeric_limits<uint64_t>::max(), "selected validity"));
  // A request the allocator refuses (more bytes than the address space).
  auto floats = sparse_attention_alloc_filled(uint64_t{1} << 61, 0.0f, "huge");
  ASSERT_FALSE(floats.is_ok());
  EXPECT_NE(floats.error().display().find("for huge"), std::string::npos);
}

TEST(ContribSupport, ErrorBuildersInBothForms) {
  struct Case {
    ep::EpError borrowed, owned;
    const char* text;
  };
  const Case cases[] = {
      {sparse_kv_gather_error("m"), sparse_kv_gather_error_from_string("m"), "SparseKvGather: m"},
      {varlen_attention_error("m"), varlen_attention_error_from_string("m"), "VarlenAttention: m"},
      {block_quantized_moe_error("m"), block_quantized_moe_error_from_string("m"), "BlockQuantizedMoE: m"},
      {block_quantized_matmul_error("m"), block_quantized_matmul_error_from_string("m"),
       "pkg.dovra::BlockQuantizedMatMul: m"},
      {compressed_sparse_attention_error("m"), compressed_sparse_attention_error_from_string("m"),
       "CompressedSparseAttention: m"},
      {compressed_sparse_attention_unsupported("m"), compressed_sparse_attention_unsupported_from_string("m"),
       "CompressedSparseAttention: Unsupported: m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.borrowed.display(), std::string("kernel execution failed: ") + c.text);
    EXPECT_EQ(c.owned.display(), c.borrowed.display());
  }
  EXPECT_EQ(varlen_admission_reason("m"), "VarlenAttention: m");
  EXPECT_EQ(fc3_format_required_message(), "fc3_experts_weights requires the fc3_format attribute");
}

TEST(ContribSupport, TransposeAndItsSharedCopy) {
  const std::vector<float> m{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(*gemm::transpose_row_major_f32(m.data(), m.size(), 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  const std::vector<uint16_t> h{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(*gemm::transpose_row_major_u16(h.data(), h.size(), 3, 2), (std::vector<uint16_t>{1, 3, 5, 2, 4, 6}));
  const std::vector<float> eleven(11, 1.0f);
  EXPECT_FALSE(gemm::transposed_weight_arc(eleven, 3, 4).has_value());
  auto empty = gemm::transposed_weight_arc({}, 0, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(gemm::transposed_weight_arc(m, 0, 6).has_value());
  EXPECT_FALSE(gemm::transposed_weight_arc(m, uint64_t{1} << 63, 4).has_value());  // rows·cols overflows
  EXPECT_EQ(**gemm::transposed_weight_arc(m, 3, 2), (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

}  // namespace
}  // namespace dovra::ep_cpu
