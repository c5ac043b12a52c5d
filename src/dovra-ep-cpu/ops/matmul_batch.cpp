// The batch plan of a numpy-style product and the batch loop that feeds
// each matrix of the broadcast batch to the f32 driver.
#include <fmt/format.h>

#include <algorithm>

#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ep-cpu/ops/matmul_batch.hpp"
#include "dovra-ir/layout.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

using support::err;

uint64_t batch_product(std::span<const uint64_t> dims) {
  uint64_t p = 1;
  for (uint64_t d : dims) p *= d;
  return p;
}

// Offset of the matrix of `batch` (dims, row-major strides) that the output
// batch index `digits` reads: right-aligned, size-1 dims repeat matrix 0.
uint64_t operand_offset(std::span<const uint64_t> batch, std::span<const uint64_t> strides,
                        std::span<const uint64_t> digits, uint64_t matrix_len) {
  uint64_t shift = digits.size() - batch.size();
  uint64_t index = 0;
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i] != 1) index += digits[i + shift] * strides[i];
  return index * matrix_len;
}

}  // namespace

uint64_t MatMulPlan::batch_count() const { return batch_product(out_batch); }

ep::EpResult<MatMulPlan> plan_matmul(std::span<const uint64_t> a_dims,
                                     std::span<const uint64_t> b_dims) {
  std::vector<uint64_t> a(a_dims.begin(), a_dims.end()), b(b_dims.begin(), b_dims.end());
  if (a.size() == 1) a.insert(a.begin(), 1);
  if (b.size() == 1) b.push_back(1);
  if (a.empty() || b.empty())
    return err(ep::EpError::kernel_failed("MatMul: operands must be at least 1-D"));
  uint64_t kb = b[b.size() - 2];
  if (a.back() != kb)
    return err(ep::EpError::kernel_failed(
        fmt::format("MatMul: inner dims disagree ({} vs {})", a.back(), kb)));
  MatMulPlan p;
  p.a_batch.assign(a.begin(), a.end() - 2);
  p.b_batch.assign(b.begin(), b.end() - 2);
  p.a_batch_strides = ir::contiguous_strides(p.a_batch);
  p.b_batch_strides = ir::contiguous_strides(p.b_batch);
  auto out = ir::broadcast_shapes(p.a_batch, p.b_batch);
  if (!out) return err(ep::EpError(std::move(out).error()));
  p.out_batch = std::move(out).value();
  p.m = a[a.size() - 2];
  p.k = a.back();
  p.n = b.back();
  p.a_matrix_len = p.m * p.k;
  p.b_matrix_len = p.k * p.n;
  p.c_matrix_len = p.m * p.n;
  p.b_rank = b.size();
  p.total = batch_product(p.out_batch) * p.c_matrix_len;
  return p;
}

void for_each_batch_matrix(const MatMulPlan& plan,
                           const std::function<bool(const BatchOffsets&)>& body) {
  uint64_t count = plan.batch_count();
  std::vector<uint64_t> digits(plan.out_batch.size(), 0);
  for (uint64_t t = 0; t < count; ++t) {
    BatchOffsets o{operand_offset(plan.a_batch, plan.a_batch_strides, digits, plan.a_matrix_len),
                   operand_offset(plan.b_batch, plan.b_batch_strides, digits, plan.b_matrix_len),
                   t * plan.c_matrix_len};
    if (!body(o)) return;
    strided_index_increment(plan.out_batch, digits);
  }
}

void check_slice(uint64_t first, uint64_t count, uint64_t len, const char* what) {
  DOVRA_ASSERT(first <= len && count <= len - first, what);
}

namespace {

// Whether every batch item multiplies the same B (B has no batch dim above
// 1), so item t reads A's and writes C's t-th matrix.
bool b_shared_by_all_items(const MatMulPlan& plan) {
  return std::all_of(plan.b_batch.begin(), plan.b_batch.end(), [](uint64_t d) { return d == 1; });
}

}  // namespace

bool batch_items_in_parallel(const MatMulPlan& plan, bool generic) {
  if (generic || plan.m < 2 || plan.batch_count() < 2) return false;
  uint64_t fmas = 0;
  if (__builtin_mul_overflow(plan.c_matrix_len, plan.k, &fmas)) return false;
  return fmas < 2 * gemm::kSgemmMinTaskFmas;
}

const std::vector<float>* matmul_prepacked_b(MatMulKernelState& state, std::span<const float> b,
                                             const MatMulPlan& plan, bool generic) {
  // A single row walks the same panels (contiguous runs per thread, where
  // B as stored would be read in short strided pieces) unless B is narrow.
  if (generic || !state.constant_input[1] || plan.k == 0 || plan.n == 0 ||
      !gemm::sgemm_reads_prepacked_b(plan.m, plan.n) || b.size() != plan.b_matrix_len)
    return nullptr;
  return gemm::prepared_packed_panels(state.packed_weight, b.data(), b.size(), plan.k, plan.n,
                                      false);
}

ep::EpResult<void> matmul_f32_into(std::span<const float> a, std::span<const float> b,
                                   const MatMulPlan& plan, bool generic, float* c, uint64_t len,
                                   const std::vector<float>* prepacked_b,
                                   gemm::SgemmEpilogue epilogue) {
  const float* packed = prepacked_b ? prepacked_b->data() : nullptr;
  uint64_t packed_len = prepacked_b ? prepacked_b->size() : 0;
  if (len != plan.total)
    return err(ep::EpError::kernel_failed(fmt::format(
        "MatMul: output buffer length {} does not match result length {}", len, plan.total)));
  if (len == 0) return support::ok;
  if (plan.batch_count() <= 1 || b_shared_by_all_items(plan)) {
    // One B for every item: A's matrices follow each other, and so do C's,
    // so the batch is one product of all their rows (each output row comes
    // out of the same tiles either way).
    check_slice(0, plan.batch_count() * plan.a_matrix_len, a.size(), "MatMul: A batch slice out of range");
    return gemm::matmul_parallel_rows(generic, a.data(), a.size(), b.data(), b.size(), c, len,
                                      plan.batch_count() * plan.m, plan.k, plan.n, packed,
                                      packed_len, nullptr, 0, epilogue);
  }
  auto one = [&](const BatchOffsets& o) {
    check_slice(o.a, plan.a_matrix_len, a.size(), "MatMul: A batch slice out of range");
    check_slice(o.b, plan.b_matrix_len, b.size(), "MatMul: B batch slice out of range");
    check_slice(o.c, plan.c_matrix_len, len, "MatMul: C batch slice out of range");
    return gemm::matmul_parallel_rows(generic, a.data() + o.a, plan.a_matrix_len,
                                      b.data() + o.b, plan.b_matrix_len, c + o.c,
                                      plan.c_matrix_len, plan.m, plan.k, plan.n, packed,
                                      packed_len, nullptr, 0, epilogue);
  };
  ep::EpResult<void> status = support::ok;
  if (batch_items_in_parallel(plan, generic)) {
    // Each product is one task of the driver anyway (attention's per-head
    // products): the batch items are the parallelism, each computed whole
    // by one thread exactly as the loop below would.
    std::vector<BatchOffsets> items;
    items.reserve(plan.batch_count());
    for_each_batch_matrix(plan, [&](const BatchOffsets& o) {
      items.push_back(o);
      return true;
    });
    task_runtime::parallel_for_chunks(items.size(), 1, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t i = first; i < end; ++i) (void)one(items[i]);  // always success
    });
    return status;
  }
  for_each_batch_matrix(plan, [&](const BatchOffsets& o) {
    status = one(o);
    return status.is_ok();
  });
  return status;
}

ep::EpResult<std::vector<float>> matmul_f32_alloc(std::span<const float> a,
                                                  std::span<const float> b,
                                                  const MatMulPlan& plan, bool generic,
                                                  const std::vector<float>* prepacked_b) {
  std::vector<float> y(plan.total, 0.0f);
  DOVRA_TRY(matmul_f32_into(a, b, plan, generic, y.data(), y.size(), prepacked_b));
  return y;
}

}  // namespace dovra::ep_cpu
