// The dispatchers that apply one activation to an array of f32: each picks
// the 8-lane body (from 32 elements, with AVX2 and FMA) or the scalar
// formula, and the calling thread or the task pool (from 65,536 elements,
// chunks of at least 16,384: an exact GELU of a transformer's hidden layer,
// a few hundred thousand values, takes a quarter of a millisecond on one
// core, where a hand-off costs a few microseconds). Work never nests: inside
// a SerialScope, a task-pool body or a worker of the data-parallel pool,
// everything runs on the calling thread.
//
// Every dispatcher takes (input, n, output, m) with m >= n; input and output
// are the same array or do not overlap.
#pragma once

#include <cstdint>

namespace dovra::ep_cpu::activation {

inline constexpr uint64_t kVectorMinElements = 32;
inline constexpr uint64_t kTaskPoolMinElements = 65536;
inline constexpr uint64_t kTaskPoolChunkFloor = 16384;

// While a SerialScope lives on a thread, no dispatcher of that thread hands
// work to the task pool. Output paths that stage their results (half
// precision, strided or overlapping outputs) hold one: the staging chunks are
// small and the pool's chunks would be wasted on them. Scopes nest.
class SerialScope {
 public:
  SerialScope();
  ~SerialScope();
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;

 private:
  bool saved_;
};
bool in_serial_scope();

struct PoolSplit {
  bool parallel = false;
  uint64_t chunk = 0;
  bool operator==(const PoolSplit&) const = default;
};

// Chunks of ceil(n / threads) elements, at least 16,384, rounded up to 8;
// parallel when that leaves more than one chunk.
PoolSplit split_for_task_pool(uint64_t n, uint64_t threads);
// The same by whole rows of w elements, so every chunk starts at bias[0].
PoolSplit split_rows_for_task_pool(uint64_t n, uint64_t w, uint64_t threads);

// Whether an array of n elements may go to the task pool from this thread.
bool task_pool_allowed(uint64_t n);

// 0 where 0 > x, else x: -0 and NaN pass unchanged.
void relu_f32(const float* in, uint64_t n, float* out, uint64_t m);
void leaky_relu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha);
void hard_sigmoid_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha, float beta);
void thresholded_relu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha);
void selu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha, float gamma);
void elu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha);
void celu_f32(const float* in, uint64_t n, float* out, uint64_t m, float alpha);
void mish_f32(const float* in, uint64_t n, float* out, uint64_t m);
void quick_gelu_f32(float alpha, const float* in, uint64_t n, float* out, uint64_t m);
// The exact form records a dispatch-ledger entry on every call when the
// ledger is on.
void gelu_erf_f32(const float* in, uint64_t n, float* out, uint64_t m);
void gelu_tanh_f32(const float* in, uint64_t n, float* out, uint64_t m);

// GELU of input[i] + bias[i mod w]; the bias holds w elements. Chunks handed
// to the pool are whole rows. w = 0 is a broken caller.
void bias_gelu_erf_f32(const float* bias, uint64_t w, const float* in, uint64_t n, float* out,
                       uint64_t m);
void bias_gelu_tanh_f32(const float* bias, uint64_t w, const float* in, uint64_t n, float* out,
                        uint64_t m);

}  // namespace dovra::ep_cpu::activation
