#include "dovra-ep-cpu/ops/matmul.hpp"

#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/ops/half_operands.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemv.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_matmul.hpp"
#include "dovra-ep-cpu/ops/matmul_batch.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using support::err;

// The identity a cache entry is checked against; contiguous views only.
std::optional<ConstantF32Cache::Entry> view_identity(const ep::TensorView& v) {
  auto size = ep::fixed_element_size(v.dtype);
  if (!size || !v.is_contiguous() || v.data == nullptr) return std::nullopt;
  ConstantF32Cache::Entry e;
  e.data = v.data + v.byte_offset;
  e.dtype = v.dtype;
  e.count = v.element_count();
  e.sample = gemm::weight_sample_fingerprint(e.data, e.count, *size);
  return e;
}

bool same_identity(const ConstantF32Cache::Entry& a, const ConstantF32Cache::Entry& b) {
  return a.data == b.data && a.dtype == b.dtype && a.count == b.count && a.sample == b.sample;
}

struct ByteRange {
  uintptr_t first = 0, end = 0;
};

template <class View>
ByteRange byte_range(const View& v) {
  uintptr_t first = reinterpret_cast<uintptr_t>(v.data) + v.byte_offset;
  uintptr_t end = 0;
  if (__builtin_add_overflow(first, v.storage_bytes(), &end)) end = UINTPTR_MAX;
  return {first, end};
}

}  // namespace

std::shared_ptr<const ConstantF32Cache::Entry> ConstantF32Cache::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entry_;
}

std::shared_ptr<const ConstantF32Cache::Entry> ConstantF32Cache::store(
    std::shared_ptr<const Entry> entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entry_) entry_ = std::move(entry);
  return entry_;
}

MatMulKernelState::~MatMulKernelState() {
  gemm::release_prepared_weight(transposed_weight);
  gemm::release_prepared_weight(half_weight);
  gemm::release_prepared_weight(packed_weight);
}

void MatMulKernelState::set_constant_inputs(std::span<const bool> flags) {
  for (size_t i = 0; i < 2; ++i) constant_input[i] = i < flags.size() && flags[i];
}

ep::EpResult<void> check_io_counts(std::string_view name, size_t inputs, size_t min_inputs,
                                   size_t max_inputs, size_t outputs) {
  if (inputs < min_inputs || inputs > max_inputs)
    return err(ep::EpError::kernel_failed(fmt::format("{}: expected {}..={} inputs, got {}", name,
                                                      min_inputs, max_inputs, inputs)));
  if (outputs == 0)
    return err(ep::EpError::kernel_failed(
        fmt::format("{}: expected at least {} output(s), got {}", name, 1, 0)));
  return support::ok;
}

ep::EpResult<F32Input> input_as_f32_cached(MatMulKernelState& state, int position,
                                           const ep::TensorView& view, std::string_view name) {
  if (!state.constant_input[position]) return kernel_input_as_f32(name, view);
  ConstantF32Cache& cache = state.constant_cache[position];
  std::optional<ConstantF32Cache::Entry> identity = view_identity(view);
  auto cached = cache.get();
  if (cached && identity && same_identity(*cached, *identity))
    return F32Input::borrowed(cached->values);
  F32Input converted = DOVRA_TRY(kernel_input_as_f32(name, view));
  // Only the first constant seen is kept; a different one is converted on
  // every call rather than ever being served another weight's values.
  if (converted.is_borrowed() || cached || !identity) return converted;
  auto entry = std::make_shared<ConstantF32Cache::Entry>(std::move(*identity));
  entry->values.assign(converted.values().begin(), converted.values().end());
  auto stored = cache.store(std::move(entry));
  if (same_identity(*stored, *view_identity(view))) return F32Input::borrowed(stored->values);
  return converted;
}

ep::EpResult<std::optional<std::vector<float>>> matmul_half_gemv_path(
    MatMulKernelState& state, const ep::TensorView& a, const ep::TensorView& b,
    const MatMulPlan& plan, std::string_view name) {
  uint64_t kn = 0;
  if (plan.m != 1 || plan.batch_count() > 1 || plan.b_rank != 2 || !b.is_contiguous() ||
      __builtin_mul_overflow(plan.k, plan.n, &kn) || b.element_count() != kn)
    return std::optional<std::vector<float>>();
  std::optional<bool> is_bf16 = same_half_kind(a, b);
  if (!gemm::half_gemv_switch_on() || !is_bf16 || !gemm::half_gemv_supported(*is_bf16))
    return std::optional<std::vector<float>>();
  DOVRA_TRY(b.check_raw_layout());
  F32Input x = DOVRA_TRY(input_as_f32_cached(state, 0, a, name));
  if (x.size() != plan.k) return std::optional<std::vector<float>>();
  std::vector<float> y(plan.n, 0.0f);
  gemm::HalfGemvWeight w{half_data(b), kn, false, state.constant_input[1], &state.half_weight};
  gemm::half_gemv(*is_bf16, w, x.values().data(), x.size(), y.data(), y.size(), plan.k, plan.n);
  return std::optional(std::move(y));
}

ep::EpResult<std::optional<std::vector<float>>> matmul_half_gemm_path(const ep::TensorView& a,
                                                                      const ep::TensorView& b,
                                                                      const MatMulPlan& plan) {
  std::optional<bool> is_bf16 = same_half_kind(a, b);
  if (!is_bf16 || !a.is_contiguous() || !b.is_contiguous())
    return std::optional<std::vector<float>>();
  DOVRA_TRY(a.check_raw_layout());
  DOVRA_TRY(b.check_raw_layout());
  std::vector<float> y(plan.total, 0.0f);
  if (plan.total == 0 || plan.k == 0) return std::optional(std::move(y));
  const uint16_t* ad = half_data(a);
  const uint16_t* bd = half_data(b);
  uint64_t a_len = a.element_count(), b_len = b.element_count();
  for_each_batch_matrix(plan, [&](const BatchOffsets& o) {
    check_slice(o.a, plan.a_matrix_len, a_len, "MatMul: A batch slice out of range");
    check_slice(o.b, plan.b_matrix_len, b_len, "MatMul: B batch slice out of range");
    gemm::half_matmul_x86(*is_bf16, ad + o.a, plan.a_matrix_len, bd + o.b, plan.b_matrix_len,
                          y.data() + o.c, plan.c_matrix_len, plan.m, plan.k, plan.n);
    return true;
  });
  return std::optional(std::move(y));
}

bool can_write_output_directly(std::span<const ep::TensorView> inputs,
                               const ep::TensorViewMut& out) {
  // Output views of this provider are host memory on CPU device 0.
  if (out.dtype != DataType::Float32 || !out.is_contiguous() || out.data == nullptr) return false;
  ByteRange o = byte_range(out);
  for (const ep::TensorView& in : inputs) {
    if (in.data == nullptr || !(in.device.device_type == ir::DeviceType::cpu()) ||
        in.device.index != 0)
      continue;
    ByteRange r = byte_range(in);
    if (r.first < o.end && o.first < r.end) return false;
  }
  return true;
}

ep::EpResult<std::vector<float>> matmul_f32_to_vec(const ep::TensorView& a,
                                                   const ep::TensorView& b,
                                                   MatMulKernelState& state, bool generic,
                                                   std::string_view name) {
  MatMulPlan plan = DOVRA_TRY(plan_matmul(a.dims, b.dims));
  auto half = DOVRA_TRY(matmul_half_gemm_path(a, b, plan));
  if (half) return std::move(*half);
  F32Input a32 = DOVRA_TRY(input_as_f32_cached(state, 0, a, name));
  F32Input b32 = DOVRA_TRY(input_as_f32_cached(state, 1, b, name));
  return matmul_f32_alloc(a32.values(), b32.values(), plan, generic,
                          matmul_prepacked_b(state, b32.values(), plan, generic));
}

ep::EpResult<void> MatMulKernel::execute(std::span<const ep::TensorView> inputs,
                                         std::span<ep::TensorViewMut> outputs) const {
  bool generic = gemm::use_generic_gemm_backend();
  DOVRA_TRY(check_io_counts("MatMul", inputs.size(), 2, 2, outputs.size()));
  const ep::TensorView& a = inputs[0];
  const ep::TensorView& b = inputs[1];
  ep::TensorViewMut& out = outputs[0];
  MatMulPlan plan = DOVRA_TRY(plan_matmul(a.dims, b.dims));
  if (DOVRA_TRY(matmul_f64_path(a, b, plan, out))) return support::ok;
  if (auto y = DOVRA_TRY(matmul_half_gemv_path(*state_, a, b, plan, "MatMul")))
    return write_output_from_f32("MatMul", out, *y);
  if (auto y = DOVRA_TRY(matmul_half_gemm_path(a, b, plan)))
    return write_output_from_f32("MatMul", out, *y);
  if (can_write_output_directly(inputs, out)) {
    DOVRA_TRY(out.check_raw_layout());
    uint64_t w = out.element_count();
    if (w != plan.total)
      return err(ep::EpError::kernel_failed(fmt::format(
          "MatMul: output element count {} does not match result length {}", w, plan.total)));
    if (w == 0) return support::ok;
    F32Input a32 = DOVRA_TRY(input_as_f32_cached(*state_, 0, a, "MatMul"));
    F32Input b32 = DOVRA_TRY(input_as_f32_cached(*state_, 1, b, "MatMul"));
    float* c = reinterpret_cast<float*>(out.data + out.byte_offset);
    return matmul_f32_into(a32.values(), b32.values(), plan, generic, c, w,
                           matmul_prepacked_b(*state_, b32.values(), plan, generic));
  }
  std::vector<float> y = DOVRA_TRY(matmul_f32_to_vec(a, b, *state_, generic, "MatMul"));
  return write_output_from_f32("MatMul", out, y);
}

}  // namespace dovra::ep_cpu
