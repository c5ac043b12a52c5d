// The layouts attention kernels move their operands between: token-major
// [B, S, heads * D] as models feed them, and head-major [B, heads, S, D] as
// the scaled-dot-product core reads them, plus the past-then-current
// concatenation that builds a present KV cache.
//
// Above kSplitElements the copies are spread over the task runtime; small
// decode steps stay on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu {

// An owned f32 buffer laid out [batch, heads, seq, head_size].
struct HeadMajorTensor {
  std::vector<float> data;
  uint64_t batch = 0, heads = 0, seq = 0, head_size = 0;

  uint64_t element_count() const { return batch * heads * seq * head_size; }
};

// Copies below this many elements stay on the calling thread.
inline constexpr uint64_t kSplitElements = 65535;

// Reads `dst`'s heads out of token-major rows: row (b, s) starts at
// src[(b * seq + s) * row_len + offset] and holds head n's D values at n * D;
// `bias`, when not empty, holds heads * D values added as they are copied.
// `dst` gives the extents; its data is replaced.
void token_major_to_head_major(std::span<const float> src, uint64_t row_len, uint64_t offset,
                               std::span<const float> bias, HeadMajorTensor& dst, bool may_split);

// [B, N, S, D] into [B, S, N * D].
void head_major_to_token_major(std::span<const float> src, uint64_t batch, uint64_t heads,
                               uint64_t seq, uint64_t head_size, std::span<float> dst,
                               bool may_split);

// Writes the head-major result into output 0 token-major, straight into
// its memory when it is a contiguous Float32 view of the right size, else
// through a buffer and the output conversion of `op`.
ep::EpResult<void> write_token_major_output(std::string_view op, const ep::TensorViewMut& out,
                                            std::span<const float> src, uint64_t batch, uint64_t heads,
                                            uint64_t seq, uint64_t head_size, bool may_split);

// Whether a past can precede `current` in one cache: same batch, heads and
// head size.
bool past_fits(const HeadMajorTensor& past, const HeadMajorTensor& current);

// For every (batch, head) block, the past's rows followed by the current
// ones; without a past, `current` itself. The caller checked past_fits.
HeadMajorTensor concat_past_kv(const HeadMajorTensor* past, HeadMajorTensor current,
                               bool may_split);

}  // namespace dovra::ep_cpu
