// The matrix products read non-contiguous inputs themselves, so the executor
// hands them views (a transposed weight, say) without copying them first.
#include <gtest/gtest.h>

#include <vector>

#include "dovra-ep-cpu/cpu_provider.hpp"

namespace dovra::ep_cpu {
namespace {

struct Case {
  const char* op;
  const char* domain;
  bool bias;
};

TEST(StridedMatrixInputs, TransposedViewsGiveTheContiguousResult) {
  constexpr uint64_t m = 3, k = 4, n = 5;
  std::vector<float> a(m * k), at(k * m), b(k * n), c(n, 0.5f);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < k; ++j) a[i * k + j] = at[j * m + i] = static_cast<float>(i * 7 + j) * 0.25f - 1.0f;
  for (uint64_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 9) * 0.5f - 2.0f;
  const std::vector<uint64_t> a_dims{m, k}, b_dims{k, n}, c_dims{n}, y_dims{m, n};
  const std::vector<int64_t> dense_a{k, 1}, strided_a{1, m}, b_strides{n, 1}, c_strides{1}, y_strides{n, 1};

  auto provider = cpu_provider_new();
  ASSERT_TRUE(provider->initialize({}));
  for (const Case& c_ : {Case{"MatMul", "", false}, Case{"Gemm", "", true}, Case{"FusedGemm", "com.microsoft", true},
                         Case{"FusedMatMulBias", "com.microsoft", true}}) {
    ir::Node node;
    node.op_type = c_.op;
    node.domain = c_.domain;
    const size_t inputs = c_.bias ? 3 : 2;
    for (uint32_t i = 0; i < inputs; ++i) node.inputs.emplace_back(ir::ValueId(i));
    node.outputs.push_back(ir::ValueId(3));
    auto kernel = provider->create_kernel(node, {}, c_.domain[0] ? 1 : 13);
    ASSERT_TRUE(kernel) << c_.op << ": " << kernel.error().display();
    for (uint64_t i = 0; i < inputs; ++i) EXPECT_TRUE(kernel.value()->accepts_strided_input(i)) << c_.op;

    auto run = [&](const float* a_data, const std::vector<int64_t>& a_strides) {
      std::vector<float> y(m * n, 0.0f);
      std::vector<ep::TensorView> in{
          ep::TensorView::over(ir::DataType::Float32, a_dims, a_strides, a_data, a.size() * 4),
          ep::TensorView::over(ir::DataType::Float32, b_dims, b_strides, b.data(), b.size() * 4)};
      if (c_.bias) in.push_back(ep::TensorView::over(ir::DataType::Float32, c_dims, c_strides, c.data(), c.size() * 4));
      std::vector<ep::TensorViewMut> out{
          ep::TensorViewMut::over(ir::DataType::Float32, y_dims, y_strides, y.data(), y.size() * 4)};
      auto r = kernel.value()->execute(in, out);
      EXPECT_TRUE(r) << c_.op << ": " << (r ? "" : r.error().display());
      return y;
    };
    EXPECT_EQ(run(at.data(), strided_a), run(a.data(), dense_a)) << c_.op;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
