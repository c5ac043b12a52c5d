// The two-pass shape of every broadcasting two-operand body that combines
// element by element: input 0 laid out in the output's shape, then input 1
// combined into it, the result held apart from both inputs so the output
// may share storage with either.
//
// Same-shape and single-element right operands skip the broadcast walk and
// run a flat loop (a vector body where the caller has one); large loops and
// walks are spread over the task pool. Contiguous inputs are read in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/kernels/elementwise/broadcast.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {

// Elements per parallel piece of a flat loop, and the size from which a flat
// loop leaves the calling thread.
inline constexpr uint64_t kFlatPieceElements = 32768;
inline constexpr uint64_t kFlatParallelMinElements = 262144;

// Runs body(first, end) over [0, n), split over the task pool when large.
template <class Body>
void flat_for(uint64_t n, Body&& body) {
  if (n < kFlatParallelMinElements) return body(uint64_t{0}, n);
  task_runtime::parallel_for_chunks(n, kFlatPieceElements, 2, [&](uint64_t first, uint64_t end) {
    body(first * kFlatPieceElements, std::min(n, end * kFlatPieceElements));
  });
}

// The first pass of bodies that take input 0 as it is.
struct KeepValue {
  template <class T>
  T operator()(T x) const { return x; }
};

// The default flat loop: out[i] = combine(left[i], right[i * right_step]).
struct ElementLoop {
  template <class T, class R, class Combine>
  void operator()(const T* left, const T* right, uint64_t right_step, R* out, uint64_t n,
                  Combine& combine) const {
    if (right_step == 0) {
      const T r = right[0];
      for (uint64_t i = 0; i < n; ++i) out[i] = combine(left[i], r);
    } else {
      for (uint64_t i = 0; i < n; ++i) out[i] = combine(left[i], right[i]);
    }
  }
};

// out[p] = combine(lay(a at p), b at p) over `out_dims`, where "x at p" is
// the element of an input that broadcasts onto output position p. Input 0's
// broadcast is checked (and reported) before input 1's. `flat` runs the
// same-shape and single-element cases (see ElementLoop). The inputs are
// only read, so they may be the caller's tensors themselves.
template <class R, class T, class Lay, class Combine, class Flat = ElementLoop>
ep::EpResult<std::vector<R>> broadcast_binary(std::span<const T> a, std::span<const uint64_t> a_dims,
                                              std::span<const T> b,
                                              std::span<const uint64_t> b_dims,
                                              std::span<const uint64_t> out_dims, Lay lay,
                                              Combine combine, Flat flat = {}) {
  const uint64_t n = elementwise::dims_element_count(out_dims);
  auto same_dims = [&](std::span<const uint64_t> d) { return std::ranges::equal(d, out_dims); };
  // Input 0 in the output's shape: itself when it already has that shape and
  // needs no first-pass transform.
  std::vector<T> laid;
  std::span<const T> left = a;
  if (!std::is_same_v<Lay, KeepValue> || !same_dims(a_dims) || a.size() != n) {
    laid.assign(n, T{});
    DOVRA_TRY(elementwise::broadcast_for_each_parallel(a, a_dims, out_dims,
                                                       [&](uint64_t p, T x) { laid[p] = lay(x); }));
    left = laid;
  }
  std::vector<R> out(n);
  const bool same = same_dims(b_dims) && b.size() == n;
  bool single = !same && b.size() == 1;
  if (single) DOVRA_TRY(elementwise::broadcast_input_strides(b_dims, out_dims));
  if (same || single) {
    flat_for(n, [&](uint64_t first, uint64_t end) {
      flat(left.data() + first, b.data() + (same ? first : 0), same ? 1 : 0, out.data() + first,
           end - first, combine);
    });
    return out;
  }
  DOVRA_TRY(elementwise::broadcast_for_each_parallel(
      b, b_dims, out_dims, [&](uint64_t p, T y) { out[p] = combine(left[p], y); }));
  return out;
}

// An input's elements in logical order: the view's own memory when it is
// contiguous, else a copy gathered through its strides.
template <class T>
struct Operand {
  std::vector<T> owned;
  std::span<const T> values;
};

template <class T>
ep::EpResult<Operand<T>> read_operand(const ep::TensorView& view, ir::DataType dtype) {
  uint64_t n = DOVRA_TRY(check_typed_view(view, dtype));  // layout, type, storage bounds
  Operand<T> op;
  if (n == 0) return op;
  if (view.is_contiguous()) {
    op.values = std::span(reinterpret_cast<const T*>(view.data + view.byte_offset), n);
    return op;
  }
  op.owned.resize(n);
  gather_elements(view, n, op.owned.data());
  op.values = op.owned;
  return op;
}

}  // namespace dovra::ep_cpu
