// The MatMul operator and the pieces the whole matmul family (MatMul, Gemm,
// FusedGemm, FusedMatMulBias) shares: the batch plan of a numpy-style
// product, the kernel state with its constant-operand caches, the half
// precision paths and the batch loops feeding the f32 driver.
//
// Products are computed in f32 whatever the storage type (Float32, Float16,
// BFloat16 and Float64 operands in any mix; the result is written as any of
// the four), except that two Float64 operands are multiplied in double.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"

namespace dovra::ep_cpu {

struct MatMulPlan {
  std::vector<uint64_t> a_batch, b_batch;  // dims but the last two, after 1-D promotion
  std::vector<uint64_t> a_batch_strides, b_batch_strides;
  std::vector<uint64_t> out_batch;  // broadcast of the two batches
  uint64_t m = 0, k = 0, n = 0;
  uint64_t a_matrix_len = 0, b_matrix_len = 0, c_matrix_len = 0;
  uint64_t b_rank = 0;
  uint64_t total = 0;  // elements of the whole result
  uint64_t batch_count() const;
};

ep::EpResult<MatMulPlan> plan_matmul(std::span<const uint64_t> a_dims,
                                     std::span<const uint64_t> b_dims);

// A constant operand converted to f32 once. The entry remembers which view
// it was converted from (address, type, count and a sampled fingerprint);
// a different view is converted afresh and never served this entry.
class ConstantF32Cache {
 public:
  struct Entry {
    const std::byte* data = nullptr;
    ir::DataType dtype = ir::DataType::Undefined;
    uint64_t count = 0;
    uint64_t sample = 0;
    std::vector<float> values;
  };
  std::shared_ptr<const Entry> get() const;
  // Stores `entry` unless an earlier one is there; returns the stored one.
  std::shared_ptr<const Entry> store(std::shared_ptr<const Entry> entry);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
};

struct MatMulKernelState {
  gemm::PreparedWeightSlot<float> transposed_weight;
  gemm::PreparedWeightSlot<uint16_t> half_weight;
  // The constant f32 weight packed for the SIMD back end, once.
  gemm::PreparedWeightSlot<float> packed_weight;
  ConstantF32Cache constant_cache[2];
  bool constant_input[2] = {false, false};

  MatMulKernelState() = default;
  MatMulKernelState(const MatMulKernelState&) = delete;
  MatMulKernelState& operator=(const MatMulKernelState&) = delete;
  ~MatMulKernelState();
  // Keeps the flags of the first two inputs; missing ones read as false.
  void set_constant_inputs(std::span<const bool> flags);
};

// Operand `position` (0 A, 1 B) as f32: borrowed from the view or the
// state's cache, or a fresh conversion. `name` goes into type errors.
ep::EpResult<F32Input> input_as_f32_cached(MatMulKernelState& state, int position,
                                           const ep::TensorView& view, std::string_view name);

// The single-row product of two same-kind 16-bit operands, when it applies.
ep::EpResult<std::optional<std::vector<float>>> matmul_half_gemv_path(
    MatMulKernelState& state, const ep::TensorView& a, const ep::TensorView& b,
    const MatMulPlan& plan, std::string_view name);
// Two contiguous same-kind 16-bit operands, through the half matmul driver.
ep::EpResult<std::optional<std::vector<float>>> matmul_half_gemm_path(const ep::TensorView& a,
                                                                      const ep::TensorView& b,
                                                                      const MatMulPlan& plan);

// Two Float64 operands: the product in double, written to `out` (true);
// false, with nothing written, for any other pair of types.
ep::EpResult<bool> matmul_f64_path(const ep::TensorView& a, const ep::TensorView& b,
                                   const MatMulPlan& plan, const ep::TensorViewMut& out);

// True when output 0 is a contiguous Float32 buffer no input overlaps.
bool can_write_output_directly(std::span<const ep::TensorView> inputs,
                               const ep::TensorViewMut& out);

// The packed panels of a constant B for the SIMD back end, when they pay:
// B one matrix shared by the whole batch (any number of rows of A).
const std::vector<float>* matmul_prepacked_b(MatMulKernelState& state, std::span<const float> b,
                                             const MatMulPlan& plan, bool generic);

// `epilogue` (of the f32 driver) runs on each matrix of the batch, or on
// the batch as one matrix when it is one product.
ep::EpResult<void> matmul_f32_into(std::span<const float> a, std::span<const float> b,
                                   const MatMulPlan& plan, bool generic, float* c, uint64_t len,
                                   const std::vector<float>* prepacked_b = nullptr,
                                   gemm::SgemmEpilogue epilogue = {});
ep::EpResult<std::vector<float>> matmul_f32_alloc(std::span<const float> a,
                                                  std::span<const float> b,
                                                  const MatMulPlan& plan, bool generic,
                                                  const std::vector<float>* prepacked_b = nullptr);
ep::EpResult<std::vector<float>> matmul_f32_to_vec(const ep::TensorView& a,
                                                   const ep::TensorView& b,
                                                   MatMulKernelState& state, bool generic,
                                                   std::string_view name);

class MatMulKernel final : public CpuKernel<> {
 public:
  explicit MatMulKernel(std::optional<uint64_t> work_hint)
      : state_(std::make_unique<MatMulKernelState>()), work_hint_(work_hint) {}
  void set_constant_inputs(std::span<const bool> flags) override {
    state_->set_constant_inputs(flags);
  }  // the generic driver follows strides
  std::optional<uint64_t> work_estimate() const override { return work_hint_; }
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  MatMulKernelState& state() const { return *state_; }

 private:
  std::unique_ptr<MatMulKernelState> state_;
  std::optional<uint64_t> work_hint_;
};

// The operator-name checks every kernel of the family starts with.
ep::EpResult<void> check_io_counts(std::string_view name, size_t inputs, size_t min_inputs,
                                   size_t max_inputs, size_t outputs);

}  // namespace dovra::ep_cpu
