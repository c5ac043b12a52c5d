// How a single-precision element-wise kernel gets its input into f32 and its
// results into an output of any layout and element type:
// - direct: a contiguous Float32 output that does not overlap the input is
//   written straight by the body, which may use the task pool;
// - staged: a contiguous Float16 or BFloat16 output (with the vector
//   conversions) is filled chunk by chunk through a small f32 scratch;
// - scratch: everything else (strided, other types, in place) is computed
//   into a full f32 vector and written by the typed output writer.
// The staged and scratch paths run under a SerialScope, so only the direct
// path ever spreads over the task pool.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu::activation {

// A non-owning reference to a body(input, n, output) over f32 arrays.
class F32Body {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, F32Body>)
  F32Body(const F& f)  // NOLINT: implicit on purpose, bodies are passed as lambdas
      : object_(&f), call_([](const void* o, const float* in, uint64_t n, float* out) {
          (*static_cast<const F*>(o))(in, n, out);
        }) {}
  void operator()(const float* in, uint64_t n, float* out) const { call_(object_, in, n, out); }

 private:
  const void* object_;
  void (*call_)(const void*, const float*, uint64_t, float*);
};

// Staging chunks: 8,192 elements, a remainder below 32 joining the chunk
// before it, so the scratch never needs more than 8,224 floats.
inline constexpr uint64_t kStageChunk = 8192;
inline constexpr uint64_t kStageMergeBelow = 32;
inline constexpr uint64_t kStageScratchMax = kStageChunk + kStageMergeBelow;

// The chunk lengths the staged path uses for n elements (tests read them).
uint64_t next_stage_end(uint64_t start, uint64_t n);

// Whether [a, a + a_bytes) and [b, b + b_bytes) share a byte; each end
// saturates, and ranges that merely touch do not overlap.
bool byte_ranges_overlap(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes);

// The whole procedure: input 0 read as f32 (Float32, Float16, BFloat16 or
// Float64), results in `out`; `name` opens every message.
ep::EpResult<void> f32_unary_pipeline(std::string_view name, F32Body body,
                                      const ep::TensorView& input, const ep::TensorViewMut& out);

}  // namespace dovra::ep_cpu::activation
