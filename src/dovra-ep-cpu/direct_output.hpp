// Whether a kernel may write its f32 results straight into an output's
// memory instead of into a buffer of its own that is converted and copied
// afterwards. Shared by the kernels that compute a whole output in f32 from
// inputs they read in place (RotaryEmbedding, and the recurrent kernels).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

// A half-open byte range [start, end).
struct ByteRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The bytes of each f32 slice, the end saturating at the largest address.
std::vector<ByteRange> input_byte_ranges(std::initializer_list<std::span<const float>> slices);

// True when `out` is a contiguous, host-addressable Float32 view of exactly
// n elements whose bytes overlap none of `inputs`: writing it then never
// changes a value the kernel still has to read. Output views here always
// live in host memory, so only the element type, layout, count and overlap
// are left to check.
bool output_accepts_direct_f32(const ep::TensorViewMut& out, uint64_t n,
                               std::span<const ByteRange> inputs);

}  // namespace dovra::ep_cpu
