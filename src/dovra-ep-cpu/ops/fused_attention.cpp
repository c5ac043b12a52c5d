// FusedAttention (com.microsoft): softmax(scale · Q·Kᵀ + mask)·V over
// operands of any rank of at least 2, batch dims broadcast as in MatMul. The
// two products go through the MatMul services (so their shape errors name
// MatMul) and the softmax through the shared scaled, masked softmax rows.
#include "dovra-ep-cpu/ops/fused_attention.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/softmax/softmax.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ir/layout.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep_cpu {

namespace {

constexpr std::string_view kFusedAttentionName = "FusedAttention";

// Element strides of a dense row-major tensor, as views take them.
std::vector<int64_t> contiguous_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> u = ir::contiguous_strides(dims);
  return {u.begin(), u.end()};
}

}  // namespace

ep::EpResult<FusedProduct> fused_attention_matmul(const ep::TensorView& a, const ep::TensorView& b,
                                                  bool generic) {
  MatMulPlan plan = DOVRA_TRY(plan_matmul(a.dims, b.dims));
  // A fresh state: no operand here is a weight worth caching.
  MatMulKernelState state;
  FusedProduct product;
  product.values = DOVRA_TRY(matmul_f32_to_vec(a, b, state, generic, "MatMul"));
  product.dims = plan.out_batch;
  product.dims.push_back(plan.m);
  product.dims.push_back(plan.n);
  return product;
}

ep::EpResult<FusedAttentionKernel> FusedAttentionKernel::create(const ir::Node& node) {
  const float* scale = lenient_float_attribute(node, "scale");
  if (scale == nullptr) return support::err(kernel_failed("FusedAttention: missing f32 `scale` attribute"));
  FusedAttentionKernel k;
  k.scale = *scale;
  const int64_t* kt = lenient_int_attribute(node, "k_transposed");
  k.k_transposed = kt != nullptr && *kt != 0;
  return k;
}

ep::EpResult<void> FusedAttentionKernel::execute(std::span<const ep::TensorView> inputs,
                                                 std::span<ep::TensorViewMut> outputs) const {
  bool generic = gemm::use_generic_gemm_backend();
  DOVRA_TRY(check_arity(kFusedAttentionName, inputs.size(), 3, 4, outputs.size(), 1));
  const ep::TensorView& q = inputs[0];
  const ep::TensorView& k = inputs[1];
  const ep::TensorView& v = inputs[2];
  if (q.dims.size() < 2 || k.dims.size() < 2 || v.dims.size() < 2)
    return support::err(kernel_failed("FusedAttention: Q, K, V must each be rank ≥ 2"));

  // Kᵀ as a view: the last two dims and strides swapped, nothing moved.
  std::vector<uint64_t> kt_dims(k.dims.begin(), k.dims.end());
  std::vector<int64_t> kt_strides = k.strides.size() == k.dims.size()
                                        ? std::vector<int64_t>(k.strides.begin(), k.strides.end())
                                        : contiguous_strides(k.dims);
  ep::TensorView right = k;
  if (!k_transposed) {
    size_t r = kt_dims.size();
    std::swap(kt_dims[r - 1], kt_dims[r - 2]);
    std::swap(kt_strides[r - 1], kt_strides[r - 2]);
    right.dims = kt_dims;
    right.strides = kt_strides;
  }
  FusedProduct scores = DOVRA_TRY(fused_attention_matmul(q, right, generic));

  uint64_t s_k = scores.dims.back();
  uint64_t rows = s_k == 0 ? 0 : scores.values.size() / s_k;
  if (inputs.size() == 4) {
    F32Input mask = DOVRA_TRY(kernel_input_as_f32(kFusedAttentionName, inputs[3]));
    std::vector<uint64_t> ustrides = DOVRA_TRY(broadcast_input_strides(inputs[3].dims, scores.dims));
    std::vector<int64_t> strides(ustrides.begin(), ustrides.end());
    SoftmaxMask term{mask.values(), strides, scores.dims};
    scaled_masked_softmax_rows(scores.values, rows, s_k, term, scale);
  } else {
    scaled_masked_softmax_rows(scores.values, rows, s_k, SoftmaxMask{}, scale);
  }

  std::vector<int64_t> p_strides = contiguous_strides(scores.dims);
  ep::TensorView probs =
      ep::TensorView::over(ir::DataType::Float32, scores.dims, p_strides, scores.values.data(),
                           scores.values.size() * sizeof(float));
  probs.device = q.device;
  FusedProduct out = DOVRA_TRY(fused_attention_matmul(probs, v, generic));
  return write_output_from_f32(kFusedAttentionName, outputs[0], out.values);
}

CreateResult create_fused_attention(const ir::Node& node, InputShapes) {
  return box_kernel(DOVRA_TRY(FusedAttentionKernel::create(node)));
}

}  // namespace dovra::ep_cpu
