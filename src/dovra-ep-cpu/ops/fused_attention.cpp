// FusedAttention (com.microsoft): softmax(scale · Q·Kᵀ + mask)·V over
// operands of any rank of at least 2, batch dims broadcast as in MatMul. The
// two products go through the MatMul services (so their shape errors name
// MatMul) and the softmax through the shared scaled, masked softmax rows.
#include "dovra-ep-cpu/ops/fused_attention.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/softmax/softmax.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ep-cpu/ops/matmul_batch.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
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

// The matrix of a rank >= 2 f32 view that output batch index `digits`
// reads (batch dims right-aligned, size-1 dims repeating matrix 0), as a
// 2-D view over the same storage.
ep::TensorView matrix_view(const ep::TensorView& view, std::span<const uint64_t> digits) {
  const size_t batch = view.dims.size() - 2;
  const size_t shift = digits.size() - batch;
  int64_t offset = 0;
  for (size_t i = 0; i < batch; ++i)
    if (view.dims[i] != 1) offset += static_cast<int64_t>(digits[i + shift]) * view.strides[i];
  ep::TensorView m = view;
  m.dims = view.dims.last(2);
  m.strides = view.strides.last(2);
  m.byte_offset = static_cast<uint64_t>(static_cast<int64_t>(view.byte_offset) +
                                        offset * static_cast<int64_t>(sizeof(float)));
  return m;
}

bool f32_strided(const ep::TensorView& v) {
  return v.dtype == ir::DataType::Float32 && v.data != nullptr && v.strides.size() == v.dims.size();
}

// The optional mask (input 3) as f32 with its strides broadcast against
// the scores' dims.
struct MaskTerm {
  std::optional<F32Input> values;
  std::vector<int64_t> strides;
  // The softmax's view of it (none without a mask); borrows this record and
  // `score_dims`.
  SoftmaxMask over(std::span<const uint64_t> score_dims) const {
    if (!values) return {};
    return SoftmaxMask{values->values(), strides, score_dims};
  }
};

ep::EpResult<MaskTerm> read_mask(std::span<const ep::TensorView> inputs,
                                 const std::vector<uint64_t>& score_dims) {
  MaskTerm m;
  if (inputs.size() != 4) return m;
  m.values = DOVRA_TRY(kernel_input_as_f32(kFusedAttentionName, inputs[3]));
  std::vector<uint64_t> ustrides = DOVRA_TRY(broadcast_input_strides(inputs[3].dims, score_dims));
  m.strides.assign(ustrides.begin(), ustrides.end());
  return m;
}

// The dims of softmax(Q·Kᵀ) for a planned first product.
std::vector<uint64_t> scores_dims(const MatMulPlan& first) {
  std::vector<uint64_t> dims = first.out_batch;
  dims.push_back(first.m);
  dims.push_back(first.n);
  return dims;
}

// Whether attention_by_matrix takes these operands: f32 views, products
// that plan (the general path reports those that do not), V broadcasting
// into the scores' batch rather than widening it, and every product of the
// batch a single task of its driver anyway.
bool by_matrix_suits(const ep::TensorView& q, const ep::TensorView& right, const ep::TensorView& v,
                     bool generic) {
  for (const ep::TensorView* o : {&q, &right, &v})
    if (!f32_strided(*o) || o->check_raw_layout().is_err()) return false;
  auto first = plan_matmul(q.dims, right.dims);
  if (first.is_err()) return false;
  auto second = plan_matmul(scores_dims(first.value()), v.dims);
  return second.is_ok() && second.value().out_batch == first.value().out_batch &&
         batch_items_in_parallel(first.value(), generic) &&
         batch_items_in_parallel(second.value(), generic);
}

// Attention one batch matrix (one head) at a time, each on one thread from
// its gathered Q, Kᵀ and V to its rows of the result, all in cache: the
// batch matrices are the parallelism, and each product, softmax row and
// result value comes out exactly as the product-by-product path computes
// it. `right` is Kᵀ as a view; operands by_matrix_suits accepted. The
// result goes to `direct` (its plan.total floats) when given, else into the
// returned values.
ep::EpResult<FusedProduct> attention_by_matrix(const ep::TensorView& q, const ep::TensorView& right,
                                               const ep::TensorView& v, const SoftmaxMask& mask,
                                               float scale, bool generic, float* direct) {
  MatMulPlan first = DOVRA_TRY(plan_matmul(q.dims, right.dims));
  MatMulPlan second = DOVRA_TRY(plan_matmul(scores_dims(first), v.dims));
  const uint64_t items = first.batch_count(), m = first.m, s_k = first.n, d = first.k;
  const uint64_t d_v = second.n;
  // Every element a matrix view reaches lies in its operand's storage.
  for (const ep::TensorView* o : {&q, &right, &v}) (void)checked_view_elements(*o, sizeof(float));
  FusedProduct out;
  if (direct == nullptr) out.values.assign(second.total, 0.0f);
  float* dst = direct != nullptr ? direct : out.values.data();
  std::vector<std::vector<uint64_t>> digits(items);
  std::vector<uint64_t> at(first.out_batch.size(), 0);
  for (uint64_t t = 0; t < items; ++t) {
    digits[t] = at;
    strided_index_increment(first.out_batch, at);
  }
  task_runtime::parallel_for_chunks(items, 1, 1, [&](uint64_t i0, uint64_t i1) {
    std::vector<float> qm(m * d), ktm(d * s_k), scores(m * s_k), vm(s_k * d_v);
    for (uint64_t t = i0; t < i1; ++t) {
      gather_elements(matrix_view(q, digits[t]), qm.size(), qm.data());
      gather_elements(matrix_view(right, digits[t]), ktm.size(), ktm.data());
      gather_elements(matrix_view(v, digits[t]), vm.size(), vm.data());
      // Always succeeds (see the driver); the status has nowhere to go.
      (void)gemm::matmul_parallel_rows(generic, qm.data(), qm.size(), ktm.data(), ktm.size(),
                                       scores.data(), scores.size(), m, d, s_k);
      scaled_masked_softmax_chunk(scores, t * m, s_k, mask, scale);
      (void)gemm::matmul_parallel_rows(generic, scores.data(), scores.size(), vm.data(),
                                       vm.size(), dst + t * m * d_v, m * d_v, m, s_k, d_v);
    }
  });
  out.dims = second.out_batch;
  out.dims.push_back(m);
  out.dims.push_back(d_v);
  return out;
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
  if (by_matrix_suits(q, right, v, generic)) {
    std::vector<uint64_t> dims = scores_dims(DOVRA_TRY(plan_matmul(q.dims, right.dims)));
    MaskTerm mask = DOVRA_TRY(read_mask(inputs, dims));
    ep::TensorViewMut& y = outputs[0];
    float* direct = nullptr;
    if (can_write_output_directly(inputs, y) && y.check_raw_layout().is_ok() &&
        checked_view_elements(y, sizeof(float)) == DOVRA_TRY(plan_matmul(dims, v.dims)).total)
      direct = reinterpret_cast<float*>(y.data + y.byte_offset);
    FusedProduct out =
        DOVRA_TRY(attention_by_matrix(q, right, v, mask.over(dims), scale, generic, direct));
    if (direct != nullptr) return support::ok;
    return write_output_from_f32(kFusedAttentionName, y, out.values);
  }
  FusedProduct scores = DOVRA_TRY(fused_attention_matmul(q, right, generic));
  uint64_t s_k = scores.dims.back();
  uint64_t rows = s_k == 0 ? 0 : scores.values.size() / s_k;
  MaskTerm mask = DOVRA_TRY(read_mask(inputs, scores.dims));
  scaled_masked_softmax_rows(scores.values, rows, s_k, mask.over(scores.dims), scale);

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
