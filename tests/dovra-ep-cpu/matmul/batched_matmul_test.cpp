// Batched products whose matrices are each too small to split run their
// batch items in parallel: every item must still come out with the bits of
// the one-item driver, broadcast batches included.
#include <gtest/gtest.h>

#include <cstring>

#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

TEST(BatchedMatMul, ParallelItemsGiveTheOneItemDriverBits) {
  struct Case { std::vector<uint64_t> a, b; };
  const std::vector<Case> cases = {
      {{4, 12, 128, 32}, {4, 12, 32, 128}},  // attention scores
      {{2, 12, 128, 128}, {2, 12, 128, 32}},  // attention context
      {{3, 5, 17, 9}, {1, 5, 9, 23}},         // B broadcast over the first batch dim
      {{6, 40, 24}, {24, 16}},                // one shared B
      {{3, 2, 127, 96}, {1, 96, 200}},        // shared B, tiles across item boundaries
  };
  for (const Case& c : cases) {
    MatMulPlan plan = plan_matmul(c.a, c.b).value();
    uint64_t a_count = 1, b_count = 1;
    for (uint64_t d : c.a) a_count *= d;
    for (uint64_t d : c.b) b_count *= d;
    std::vector<float> a = kernel_test::uniform_values(a_count, 1, -1.0f, 1.0f),
                       b = kernel_test::uniform_values(b_count, 2, -1.0f, 1.0f);
    std::vector<float> got(plan.total), want(plan.total);
    ASSERT_TRUE(matmul_f32_into(a, b, plan, false, got.data(), got.size()).is_ok());
    // The same items one after another through the one-matrix driver.
    uint64_t items = plan.total / plan.c_matrix_len;
    uint64_t a_items = a.size() / plan.a_matrix_len, b_items = b.size() / plan.b_matrix_len;
    for (uint64_t t = 0; t < items; ++t) {
      uint64_t ia = a_items == items ? t : 0;
      uint64_t ib = b_items == items ? t : (b_items == 1 ? 0 : t % b_items);
      ASSERT_TRUE(gemm::matmul_parallel_rows(false, a.data() + ia * plan.a_matrix_len,
                                             plan.a_matrix_len, b.data() + ib * plan.b_matrix_len,
                                             plan.b_matrix_len, want.data() + t * plan.c_matrix_len,
                                             plan.c_matrix_len, plan.m, plan.k, plan.n)
                      .is_ok());
    }
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4)) << c.a[0];
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
