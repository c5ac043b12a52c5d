// Element access in logical (row-major) order over views of any layout.
//
// The walk keeps an index counter over the dimensions, the last varying
// fastest, and moves a running element offset by the strides, so strided,
// broadcast (stride 0) and reversed (negative stride) views cost one pass
// and no allocation.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "dovra-ep-api/tensor_view.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {

// The element count of a validated view, after making sure every element
// its geometry reaches lies inside its storage. A view that runs past its
// storage, or whose element count overflows, cannot come from a real buffer:
// it is an internal fault, raised before any byte is touched.
template <class Byte>
uint64_t checked_view_elements(const ep::BasicTensorView<Byte>& view, uint64_t element_size);

// Calls f(offset) for every element in logical order; `offset` counts
// elements from the first one. Only the first min(rank, strides) strides
// take part. The innermost axis runs as a plain loop; the outer axes step
// through the strided module's odometer.
template <class F>
void for_each_offset(std::span<const uint64_t> dims, std::span<const int64_t> strides, F&& f) {
  size_t rank = dims.size();
  for (uint64_t d : dims)
    if (d == 0) return;
  if (rank == 0) {
    f(int64_t{0});
    return;
  }
  size_t used = rank < strides.size() ? rank : strides.size();
  uint64_t index_storage[8] = {};
  std::vector<uint64_t> index_heap;
  uint64_t* index = index_storage;
  if (rank > 8) {
    index_heap.assign(rank, 0);
    index = index_heap.data();
  }
  auto stride = [&](size_t axis) { return axis < used ? strides[axis] : int64_t{0}; };
  const std::span<const uint64_t> outer = dims.first(rank - 1);
  const uint64_t inner = dims[rank - 1];
  const int64_t inner_stride = stride(rank - 1);
  int64_t offset = 0;
  do {
    for (uint64_t i = 0; i < inner; ++i) f(offset + static_cast<int64_t>(i) * inner_stride);
    offset = 0;
    if (!strided_index_increment(outer, std::span(index, rank - 1))) return;
    for (size_t axis = 0; axis + 1 < rank; ++axis) offset += static_cast<int64_t>(index[axis]) * stride(axis);
  } while (true);
}

// Gathers the elements of a view of T in logical order into `out` (which
// receives exactly the element count); contiguous views are one copy.
template <class T, class Byte>
void gather_elements(const ep::BasicTensorView<Byte>& view, uint64_t count, T* out) {
  if (count == 0) return;
  const Byte* first = view.data + view.byte_offset;
  if (view.is_contiguous()) {
    std::memcpy(out, first, count * sizeof(T));
    return;
  }
  // Rows whose last axis is dense (a permutation that keeps the last axis,
  // as attention's head split does) go as one copy per row.
  const size_t rank = view.dims.size();
  if (rank >= 2 && view.strides.size() >= rank && view.strides[rank - 1] == 1) {
    const uint64_t row = view.dims[rank - 1];
    uint64_t i = 0;
    for_each_offset(std::span<const uint64_t>(view.dims).first(rank - 1),
                    std::span<const int64_t>(view.strides).first(rank - 1), [&](int64_t off) {
                      std::memcpy(out + i, first + off * static_cast<int64_t>(sizeof(T)),
                                  row * sizeof(T));
                      i += row;
                    });
    return;
  }
  uint64_t i = 0;
  for_each_offset(view.dims, view.strides, [&](int64_t off) {
    std::memcpy(out + i++, first + off * static_cast<int64_t>(sizeof(T)), sizeof(T));
  });
}

// Scatters `count` values in logical order into a writable view, converting
// each with `convert` (value of U -> T).
template <class T, class U, class Convert>
void scatter_elements(const ep::TensorViewMut& view, const U* values, uint64_t count,
                      Convert&& convert) {
  if (count == 0) return;
  std::byte* first = view.data + view.byte_offset;
  uint64_t i = 0;
  for_each_offset(view.dims, view.strides, [&](int64_t off) {
    T v = convert(values[i++]);
    std::memcpy(first + off * static_cast<int64_t>(sizeof(T)), &v, sizeof(T));
  });
}

}  // namespace dovra::ep_cpu
