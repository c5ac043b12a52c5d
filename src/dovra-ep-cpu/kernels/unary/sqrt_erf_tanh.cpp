// Sqrt, Erf and Tanh over f32 slices. Unlike the other unary functions these
// also split medium slices (from 65,536 elements) when the embedding host
// installed a task runtime on this thread.
#include <cmath>

#include "dovra-ep-cpu/kernels/activation/dispatch_rule.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/unary/erf_f64.hpp"
#include "dovra-ep-cpu/kernels/unary/unary_math.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr uint64_t kInstalledRuntimeMinElements = 65536;
constexpr uint8_t kSqrtErfTanhLedgerElementwiseKind = 4;

using Body = void (*)(const float*, uint64_t, float*);

void sqrt_portable(const float* in, uint64_t n, float* out) {
  for (uint64_t i = 0; i < n; ++i) out[i] = std::sqrt(in[i]);
}
void erf_portable(const float* in, uint64_t n, float* out) {
  erf_f32_scalar_slice(in, n, out, n);
}
void tanh_portable(const float* in, uint64_t n, float* out) {
  for (uint64_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}

void run_split(Body body, const float* src, uint64_t n, float* dst) {
  if (n < kInstalledRuntimeMinElements || activation::in_serial_scope() || ep::inside_runtime_task())
    return body(src, n, dst);
  if (task_runtime::try_parallel_elementwise(
          n, [&](uint64_t first, uint64_t end) { body(src + first, end - first, dst + first); }))
    return;
  if (!activation::task_pool_allowed(n)) return body(src, n, dst);
  activation::PoolSplit split =
      activation::split_for_task_pool(n, task_runtime::task_pool_participants());
  if (!split.parallel) return body(src, n, dst);
  task_runtime::for_each_chunk_on_task_pool(
      n, n, split.chunk, [&](uint64_t s, uint64_t c) { body(src + s, c, dst + s); });
}

}  // namespace

std::string_view sqrt_erf_tanh_name(SqrtErfTanh op) {
  switch (op) {
    case SqrtErfTanh::Sqrt: return "Sqrt";
    case SqrtErfTanh::Erf: return "Erf";
    case SqrtErfTanh::Tanh: return "Tanh";
  }
  support::panic("Sqrt/Erf/Tanh code out of range");
}

void erf_f32_scalar_slice(const float* src, uint64_t src_count, float* dst, uint64_t dst_count) {
  uint64_t n = std::min(src_count, dst_count);
  for (uint64_t i = 0; i < n; ++i) {
    float x = src[i];
    dst[i] = std::isnan(x) ? std::bit_cast<float>(0x7fc00000u)
                           : static_cast<float>(erf_f64(static_cast<double>(x)));
  }
}

void unary_sqrt_erf_tanh_f32(SqrtErfTanh op, const float* src, uint64_t n, float* dst,
                             uint64_t dst_count) {
  if (op == SqrtErfTanh::Erf && gemm::dispatch_ledger_enabled())
    gemm::record_dispatch_ledger_entry(gemm::DispatchLedgerEntry{
        "f32", gemm::pool_threads(), n, 1, 1, kSqrtErfTanhLedgerElementwiseKind, gemm::ledger_isa_tier(), 0});
  bool simd = n >= activation::kVectorMinElements && activation::vector_bodies_available();
  if (!simd) n = std::min(n, dst_count);
  Body body = nullptr;
  switch (op) {
    case SqrtErfTanh::Sqrt: body = simd ? &activation::sqrt_f32_avx2 : &sqrt_portable; break;
    case SqrtErfTanh::Erf: body = simd ? &activation::erf_f32_avx2 : &erf_portable; break;
    case SqrtErfTanh::Tanh: body = simd ? &activation::tanh_f32_avx2 : &tanh_portable; break;
  }
  DOVRA_ASSERT(body != nullptr, "Sqrt/Erf/Tanh code out of range");
  run_split(body, src, n, dst);
}

}  // namespace dovra::ep_cpu
