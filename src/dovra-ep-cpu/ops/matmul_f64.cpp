// The double-precision paths of MatMul and Gemm: two Float64 operands are
// multiplied and accumulated in double rather than narrowed to f32.
#include <fmt/format.h>

#include "dovra-ep-cpu/kernels/gemm/f64_gemm.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ep-cpu/ops/matmul_batch.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {

using ir::DataType;
using support::err;

namespace {

// A Float64 output takes the double result as it is; the others take it
// through the family's f32 writer.
ep::EpResult<void> write_double_result(std::string_view name, const ep::TensorViewMut& out,
                                       std::vector<double> y) {
  if (out.dtype == DataType::Float64) return expect_f64_output(out, y);
  std::vector<float> narrow(y.begin(), y.end());
  return write_output_from_f32(name, out, narrow);
}

}  // namespace

ep::EpResult<bool> matmul_f64_path(const ep::TensorView& a, const ep::TensorView& b,
                                   const MatMulPlan& plan, const ep::TensorViewMut& out) {
  if (a.dtype != DataType::Float64 || b.dtype != DataType::Float64) return false;
  std::vector<double> av = DOVRA_TRY(expect_f64_view(a));
  std::vector<double> bv = DOVRA_TRY(expect_f64_view(b));
  std::vector<double> y(plan.total, 0.0);
  if (plan.total != 0 && plan.k != 0)
    for_each_batch_matrix(plan, [&](const BatchOffsets& o) {
      check_slice(o.a, plan.a_matrix_len, av.size(), "MatMul: A batch slice out of range");
      check_slice(o.b, plan.b_matrix_len, bv.size(), "MatMul: B batch slice out of range");
      gemm::matmul_f64({av.data() + o.a, plan.k, 1}, {bv.data() + o.b, plan.n, 1},
                       y.data() + o.c, plan.m, plan.k, plan.n);
      return true;
    });
  DOVRA_TRY(write_double_result("MatMul", out, std::move(y)));
  return true;
}

ep::EpResult<void> gemm_f64(std::span<const ep::TensorView> inputs, const GemmAttributes& attrs,
                            const ep::TensorViewMut& out) {
  const ep::TensorView &a = inputs[0], &b = inputs[1];
  GemmDims d = DOVRA_TRY(gemm_dims(a, b, attrs.trans_a, attrs.trans_b, "Gemm"));
  std::vector<double> av = DOVRA_TRY(expect_f64_view(a));
  std::vector<double> bv = DOVRA_TRY(expect_f64_view(b));
  // op(A)(i, p) and op(B)(p, j) read the stored row-major matrices through
  // swapped strides under a transposition.
  gemm::F64Operand ao = attrs.trans_a ? gemm::F64Operand{av.data(), 1, d.m}
                                      : gemm::F64Operand{av.data(), d.k, 1};
  gemm::F64Operand bo = attrs.trans_b ? gemm::F64Operand{bv.data(), 1, d.k}
                                      : gemm::F64Operand{bv.data(), d.n, 1};
  std::vector<double> y(d.m * d.n, 0.0);
  gemm::matmul_f64(ao, bo, y.data(), d.m, d.k, d.n);
  double alpha = attrs.alpha, beta = attrs.beta;
  if (alpha != 1.0)
    for (double& v : y) v = alpha * v;
  if (inputs.size() == 3 && !(beta == 0.0)) {
    const ep::TensorView& c = inputs[2];
    std::vector<double> cv = DOVRA_TRY(expect_operand<ElementType<DataType::Float64>>("Gemm", c));
    const uint64_t out_dims[2] = {d.m, d.n};
    std::vector<uint64_t> s = DOVRA_TRY(broadcast_input_strides(c.dims, out_dims));
    for (uint64_t i = 0; i < d.m; ++i)
      for (uint64_t j = 0; j < d.n; ++j)
        y[i * d.n + j] = cv[i * s[0] + j * s[1]] * beta + y[i * d.n + j];
  }
  return write_double_result("Gemm", out, std::move(y));
}

}  // namespace dovra::ep_cpu
