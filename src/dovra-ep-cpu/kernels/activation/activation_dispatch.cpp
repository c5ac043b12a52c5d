#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"

#include "dovra-ep-cpu/kernels/activation/dispatch_rule.hpp"
#include "dovra-ep-cpu/kernels/activation/scalar_formulas.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::activation {
namespace {

thread_local bool t_serial_scope = false;

// The ledger's operation class of the element-wise GELU and Erf calls.
constexpr uint8_t kActivationDispatchLedgerElementwiseKind = 4;

uint64_t round_up_8(uint64_t c) { return c > UINT64_MAX - 7 ? c : (c + 7) / 8 * 8; }

}  // namespace

SerialScope::SerialScope() : saved_(t_serial_scope) { t_serial_scope = true; }
SerialScope::~SerialScope() { t_serial_scope = saved_; }
bool in_serial_scope() { return t_serial_scope; }

namespace {

// The activation family's bodies: the scalar formulas or the 8-lane set of
// simd_activations.hpp, chosen as one.
struct ActivationVariant {
  std::string_view name;
  support::IsaTier tier;
  bool eight_lanes;
};

const ActivationVariant kActivationDispatchVariants[] = {
    {"f32_activation__scalar", support::IsaTier::Scalar, false},
    {"f32_activation__avx2", support::IsaTier::Avx2, true},
};

}  // namespace

bool vector_bodies_available() { return pick_variant(kActivationDispatchVariants).eight_lanes; }

bool task_pool_allowed(uint64_t n) {
  return n >= kTaskPoolMinElements && !t_serial_scope &&
         task_runtime::work_detail::current_registry() == nullptr &&
         !task_runtime::inside_task_body();
}

PoolSplit split_for_task_pool(uint64_t n, uint64_t threads) {
  if (threads < 2) return {};
  uint64_t c = n / threads + (n % threads != 0);
  c = round_up_8(std::max(c, kTaskPoolChunkFloor));
  return {c < n, c};
}

PoolSplit split_rows_for_task_pool(uint64_t n, uint64_t w, uint64_t threads) {
  if (threads < 2 || w == 0) return {};
  uint64_t rows = n / w + (n % w != 0);
  uint64_t per = rows / threads + (rows % threads != 0);
  uint64_t floor_rows =
      w > kTaskPoolChunkFloor ? 1 : kTaskPoolChunkFloor / w + (kTaskPoolChunkFloor % w != 0);
  uint64_t r = std::max(per, floor_rows);
  uint64_t chunk = 0;
  if (__builtin_mul_overflow(r, w, &chunk)) return {};
  return {chunk < n, chunk};
}

void relu_f32(const float* in, uint64_t n, float* out, uint64_t m) {
  dispatch_unary(
      in, n, out, m, &relu_f32_avx2, [](float x) { return 0.0f > x ? 0.0f : x; },
      ScalarDrivers::Yes);
}

void leaky_relu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha) {
  dispatch_unary(
      in, n, out, m, [&](const float* i, uint64_t c, float* o) { leaky_relu_f32_avx2(i, c, o, alpha); },
      [&](float x) { return leaky_relu_scalar(x, alpha); }, ScalarDrivers::No);
}

void hard_sigmoid_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha,
                      float beta) {
  dispatch_unary(
      in, n, out, m,
      [&](const float* i, uint64_t c, float* o) { hard_sigmoid_f32_avx2(i, c, o, alpha, beta); },
      [&](float x) { return hard_sigmoid_scalar(x, alpha, beta); }, ScalarDrivers::No);
}

void thresholded_relu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha) {
  dispatch_unary(
      in, n, out, m,
      [&](const float* i, uint64_t c, float* o) { thresholded_relu_f32_avx2(i, c, o, alpha); },
      [&](float x) { return thresholded_relu_scalar(x, alpha); }, ScalarDrivers::No);
}

void selu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha, float gamma) {
  dispatch_unary(
      in, n, out, m,
      [&](const float* i, uint64_t c, float* o) { selu_f32_avx2(i, c, o, alpha, gamma); },
      [&](float x) { return selu_scalar(x, alpha, gamma); }, ScalarDrivers::No);
}

void elu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha) {
  dispatch_unary(
      in, n, out, m, [&](const float* i, uint64_t c, float* o) { elu_f32_avx2(i, c, o, alpha); },
      [&](float x) { return elu_scalar(x, alpha); }, ScalarDrivers::No);
}

void celu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha) {
  dispatch_unary(
      in, n, out, m, [&](const float* i, uint64_t c, float* o) { celu_f32_avx2(i, c, o, alpha); },
      [&](float x) { return celu_scalar(x, alpha); }, ScalarDrivers::Yes);
}

void mish_f32(const float* in, uint64_t n, float* out, uint64_t m) {
  dispatch_unary(in, n, out, m, &mish_f32_avx2, &mish_scalar, ScalarDrivers::Yes);
}

void quick_gelu_f32(float alpha, const float* in, uint64_t n, float* out, uint64_t m) {
  dispatch_unary(
      in, n, out, m,
      [&](const float* i, uint64_t c, float* o) { quick_gelu_f32_avx2(i, c, o, alpha); },
      [&](float x) { return quick_gelu_scalar(x, alpha); }, ScalarDrivers::Yes);
}

void gelu_erf_f32(const float* in, uint64_t n, float* out, uint64_t m) {
  if (gemm::dispatch_ledger_enabled())
    gemm::record_dispatch_ledger_entry(gemm::DispatchLedgerEntry{
        "f32", gemm::pool_threads(), n, 1, 1, kActivationDispatchLedgerElementwiseKind, gemm::ledger_isa_tier(), 0});
  dispatch_unary(in, n, out, m, &gelu_erf_f32_avx2, &gelu_erf_scalar, ScalarDrivers::Yes);
}

void gelu_tanh_f32(const float* in, uint64_t n, float* out, uint64_t m) {
  dispatch_unary(in, n, out, m, &gelu_tanh_f32_avx2, &gelu_tanh_scalar, ScalarDrivers::Yes);
}

}  // namespace dovra::ep_cpu::activation
