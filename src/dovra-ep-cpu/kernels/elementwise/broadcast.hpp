// The broadcasting walk every two-operand elementwise body is built on.
//
// One input is laid against the output's dims (ONNX multidirectional
// broadcasting, one input at a time): its axes align with the output's
// trailing axes, and an extent of 1 or a missing leading axis repeats it.
// `broadcast_for_each` visits every output position in row-major order and
// hands the element function (position, input element); the function owns
// whatever it updates, the walk itself writes nothing. Bodies run it twice:
// once to lay input 0 out in the output's shape, once to combine input 1.
//
// The walk advances an odometer over the outer axes and runs the innermost
// axis as a plain loop (a repeated value, a unit-stride run or a strided
// run), so no offset is recomputed per element and the element function is
// inlined into each instance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::elementwise {

// One element stride per output axis for `input_dims` aligned right against
// `output_dims`: the input's row-major stride where the extents are equal
// (also when both are 1), 0 where the input extent is 1 or the input has no
// such axis; an empty list for a rank-zero output. Any other extent fails
// with the IR's broadcast error (input dims first). An input of higher rank
// than the output may carry only extents of 1 on its surplus leading axes:
// anything else would leave part of the input unread (or, with a 0, nothing
// to read at all), so it fails the same way.
ep::EpResult<std::vector<uint64_t>> broadcast_input_strides(std::span<const uint64_t> input_dims,
                                                            std::span<const uint64_t> output_dims);

// The element count of a dims list: the wrapping product, 1 for rank zero.
uint64_t dims_element_count(std::span<const uint64_t> dims);

// Output positions from this count on are worth spreading over the task pool.
inline constexpr uint64_t kBroadcastParallelMinElements = 1u << 18;
// Positions per parallel chunk.
inline constexpr uint64_t kBroadcastParallelChunk = 1u << 15;

namespace broadcast_detail {
// The largest input offset the walk reaches (`output_dims` non-empty and
// without a zero extent).
uint64_t max_offset(std::span<const uint64_t> strides, std::span<const uint64_t> output_dims);
// A walk that would read past the input: a broken caller.
[[noreturn]] void input_too_short(uint64_t offset, uint64_t len);

// Visits positions [first, end) (end <= element count, non-empty rank).
template <class T, class Fn>
void walk_range(const T* input, std::span<const uint64_t> strides,
                std::span<const uint64_t> output_dims, uint64_t first, uint64_t end, Fn& fn) {
  const size_t rank = output_dims.size();
  const uint64_t inner = output_dims[rank - 1];
  const uint64_t inner_stride = strides[rank - 1];
  uint64_t small_index[8];
  std::vector<uint64_t> large_index;
  uint64_t* index = small_index;
  if (rank > 8) {
    large_index.resize(rank);
    index = large_index.data();
  }
  // Decompose `first` into the odometer and the offset of its outer axes.
  uint64_t rest = first;
  for (size_t k = rank; k-- > 0;) {
    index[k] = rest % output_dims[k];
    rest /= output_dims[k];
  }
  uint64_t outer_offset = 0;
  for (size_t k = 0; k + 1 < rank; ++k) outer_offset += index[k] * strides[k];

  uint64_t p = first;
  while (p < end) {
    const uint64_t j = index[rank - 1];
    const uint64_t run = std::min(inner - j, end - p);
    const T* src = input + outer_offset + j * inner_stride;
    if (inner_stride == 0) {
      const T value = *src;
      for (uint64_t k = 0; k < run; ++k) fn(p + k, value);
    } else if (inner_stride == 1) {
      for (uint64_t k = 0; k < run; ++k) fn(p + k, src[k]);
    } else {
      for (uint64_t k = 0; k < run; ++k) fn(p + k, src[k * inner_stride]);
    }
    p += run;
    if (p >= end) break;
    // The run ended at the end of the innermost axis: carry outwards.
    index[rank - 1] = 0;
    for (size_t k = rank - 1; k-- > 0;) {
      outer_offset += strides[k];
      if (++index[k] < output_dims[k]) break;
      outer_offset -= index[k] * strides[k];
      index[k] = 0;
    }
  }
}

// The checks and the trivial shapes shared by both walks: returns false when
// nothing is left to walk (rank zero handled, or no element).
template <class T, class Fn>
bool prepare(std::span<const T> input, std::span<const uint64_t> strides,
             std::span<const uint64_t> output_dims, Fn& fn) {
  if (output_dims.empty()) {
    if (input.empty()) input_too_short(0, 0);
    fn(uint64_t{0}, input[0]);
    return false;
  }
  for (uint64_t d : output_dims)
    if (d == 0) return false;
  uint64_t last = max_offset(strides, output_dims);
  if (last >= input.size()) input_too_short(last, input.size());
  return true;
}
}  // namespace broadcast_detail

// Calls fn(position, input element) once per output position, positions
// strictly increasing from 0, on the calling thread. `input` holds the
// input's elements row-major (the product of `input_dims`). Fails only with
// the error of `broadcast_input_strides`, before anything is visited; an
// input shorter than its dims promise is an internal fault.
template <class T, class Fn>
ep::EpResult<void> broadcast_for_each(std::span<const T> input,
                                      std::span<const uint64_t> input_dims,
                                      std::span<const uint64_t> output_dims, Fn&& fn) {
  auto strides = DOVRA_TRY(broadcast_input_strides(input_dims, output_dims));
  if (!broadcast_detail::prepare(input, std::span<const uint64_t>(strides), output_dims, fn))
    return support::ok;
  broadcast_detail::walk_range(input.data(), strides, output_dims, 0,
                               dims_element_count(output_dims), fn);
  return support::ok;
}

// The same walk, with large outputs cut into position ranges that run
// concurrently on the task pool (each range in increasing order). `fn` must
// therefore touch only what belongs to the position it is given. Small
// outputs, and calls from inside a task, run on the calling thread.
template <class T, class Fn>
ep::EpResult<void> broadcast_for_each_parallel(std::span<const T> input,
                                               std::span<const uint64_t> input_dims,
                                               std::span<const uint64_t> output_dims, Fn&& fn) {
  auto strides = DOVRA_TRY(broadcast_input_strides(input_dims, output_dims));
  std::span<const uint64_t> s(strides);
  if (!broadcast_detail::prepare(input, s, output_dims, fn)) return support::ok;
  const uint64_t n = dims_element_count(output_dims);
  if (n < kBroadcastParallelMinElements) {
    broadcast_detail::walk_range(input.data(), s, output_dims, 0, n, fn);
    return support::ok;
  }
  task_runtime::parallel_for_chunks(
      n, kBroadcastParallelChunk, 2, [&](uint64_t first_chunk, uint64_t end_chunk) {
        broadcast_detail::walk_range(input.data(), s, output_dims,
                                     first_chunk * kBroadcastParallelChunk,
                                     std::min(n, end_chunk * kBroadcastParallelChunk), fn);
      });
  return support::ok;
}

}  // namespace dovra::ep_cpu::elementwise
